// Exports of what /find finds, over real sockets: the CSV parsed, and the ZIP
// archive listed, tested and unpacked by Info-ZIP's unzip, a reader apart
// from the writer.
#include "api/exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "processor/processor.h"
#include "processor/record.h"
#include "tests/support/csv.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

// The blank line ends the request straight after its headers, so POST and DELETE too go out
// without a body.
std::string Get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// What `command` prints, and whether it ended with status 0.
std::pair<std::string, bool> Command(const std::string& command) {
  std::string out;
  // popen runs the command through the shell, so callers put quotes round paths and names. Only
  // standard output comes back; a caller that wants error messages as well adds 2>&1.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  char buffer[4096];
  // Appending by length keeps NUL bytes, which the stored copy of aaaaaaaaaaaa holds and the ZIP
  // test compares.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the command and gives its wait status, which is 0 only for a normal exit with
  // status 0.
  return {out, ::pclose(pipe) == 0};
}

struct Paper {
  std::string id, category, vendor, amount, date, summary, extension;
  std::optional<std::string> stored;  // the stored copy's bytes; nothing: it is gone
};

// A catalogue of papers, stored copies on disk but one, served.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length 19 keeps the NUL inside the first copy: 14 bytes before it, the NUL,
    // then "bill". Built from the bare literal, the string would end after 14 bytes.
    const std::vector<Paper> papers = {
        {"aaaaaaaaaaaa", "invoice", "=HYPERLINK(\"http://x\")", "-12.50", "2025-03-10",
         "Water, \"March\"", ".pdf", std::string("%PDF-1.4 water\0bill", 19)},
        {"bbbbbbbbbbbb", "Quittung Café", "Bäckerei", "€ 3,20", "2025-03-11", "+bread", ".png",
         "\x89PNG bread"},
        {"cccccccccccc", "invoice", "Stadtwerke", "€ 82,62", "2025-03-09", "Gas", ".pdf",
         std::nullopt},
        {"dddddddddddd", "tax", "Finanzamt", "", "2025-01-01", "Tax note", ".pdf", "%PDF tax"},
    };
    std::vector<processor::DocumentRef> docs;
    for (const Paper& paper : papers) {
      auto doc = std::make_shared<processor::Document>();
      doc->ID = paper.id;
      // 12 characters of ID and 52 zeros make a hash of 64 characters.
      doc->Hash = paper.id + std::string(52, '0');
      doc->Filename = paper.id + paper.extension;
      doc->Category = paper.category;
      doc->Summary = paper.summary;
      doc->FullText = "text of " + paper.id;
      doc->PDFPath = dir / ("store/" + paper.id + paper.extension);
      doc->RecordPath = processor::RecordPath(dir.path(), paper.category, paper.id);
      doc->ProcessedAt = ParseRFC3339("2025-03-12T09:00:00Z").value();
      // A paper without an amount is no expense, so expense=true leaves out dddddddddddd alone.
      doc->IsExpense = !paper.amount.empty();
      doc->Amount = paper.amount;
      doc->Vendor = paper.vendor;
      doc->Date = paper.date;
      if (paper.id == "aaaaaaaaaaaa") {
        // "=sum" stands second on purpose: the joined cell begins with "Steuer", so the formula
        // sign is not at its start.
        doc->Tags = {"Steuer 2025", "=sum"};
        doc->Note = "-paid, by card";
      }
      // cccccccccccc gets a PDFPath like the others but no file there, which makes its copy the
      // missing one.
      if (paper.stored) WriteTestFile(doc->PDFPath, *paper.stored);
      stored[paper.id] = paper.stored;
      docs.push_back(doc);
    }
    // The index has to be on disk before the processor opens the directory, as the catalogue comes
    // from it.
    WriteTestFile(dir / "index/master.json", processor::IndexJson(docs));
    served = std::make_unique<ServedProcessor>(dir.path());
  }

  RawResponse Ask(const std::string& request) {
    // A failed exchange becomes an empty response, so it shows up as a failed check in the test
    // and not as access to an empty optional.
    return ExchangeToClose(served->server->port(), request).value_or(RawResponse{});
  }

  LogCapture log;
  TempDir dir;
  std::map<std::string, std::optional<std::string>> stored;
  // Declared last and so destroyed first, while the directory and the log capture it works with
  // still exist.
  std::unique_ptr<ServedProcessor> served;
};

TEST_F(ExportsTest, CsvHoldsEveryMatchInOrderWithTheLedgersGuard) {
  // The page size does not apply: every match comes, in the order asked for.
  const RawResponse resp = Ask(Get("/find.csv?category=invoice&sort=date&order=asc&limit=1"));
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(resp.Header("Content-Disposition"), "attachment; filename=\"documents.csv\"");
  const std::vector<CsvRow> rows = ParseCsv(resp.body);
  // The header and two invoices, in spite of limit=1. The count is asserted because the checks
  // below index into the rows.
  ASSERT_EQ(rows.size(), 3u) << resp.body;
  EXPECT_EQ(rows[0], (CsvRow{"id", "date", "vendor", "amount", "category", "summary", "pdf_path",
                             "tags", "note"}));
  // Ascending by date: 2025-03-09 comes before the 2025-03-10 of aaaaaaaaaaaa.
  EXPECT_EQ(rows[1][0], "cccccccccccc");
  // The vendor starting with "=" and the note starting with "-" gain an apostrophe. The amount
  // -12.50 stays a plain number, and the quotes and the comma in the summary survive parsing.
  EXPECT_EQ(rows[2], (CsvRow{"aaaaaaaaaaaa", "2025-03-10", "'=HYPERLINK(\"http://x\")", "-12.50",
                             "invoice", "Water, \"March\"", dir / "store/aaaaaaaaaaaa.pdf",
                             "Steuer 2025; =sum", "'-paid, by card"}));

  const std::vector<CsvRow> none = ParseCsv(Ask(Get("/find.csv?q=nothing-holds-this")).body);
  // With no match the header row is still sent.
  EXPECT_EQ(none.size(), 1u);
  const std::vector<CsvRow> guarded = ParseCsv(Ask(Get("/find.csv?q=bread")).body);
  ASSERT_EQ(guarded.size(), 2u);
  // Column 5 is the summary; a leading "+" is guarded as well.
  EXPECT_EQ(guarded[1][5], "'+bread");
}

TEST_F(ExportsTest, RefusesWhatFindRefuses) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Get("/find.csv?sort=size"), "HTTP/1.1 400 Bad Request",
       "Parameter 'sort' must be date, processed, amount or relevance, not \"size\"\n"},
      {Get("/export.zip?expense=maybe"), "HTTP/1.1 400 Bad Request",
       "Parameter 'expense' must be true or false, not \"maybe\"\n"},
      {Get("/export.zip?from=2025-02-01&to=2025-01-01"), "HTTP/1.1 400 Bad Request",
       "Parameter 'from' must not be after 'to'\n"},
      {Get("/find.csv", "POST"), "HTTP/1.1 405 Method Not Allowed", "Method not allowed\n"},
      {Get("/export.zip", "DELETE"), "HTTP/1.1 405 Method Not Allowed", "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    const std::optional<RawResponse> resp = Exchange(served->server->port(), c.request);
    ASSERT_TRUE(resp) << c.request;
    EXPECT_EQ(resp->statusLine, c.statusLine) << c.request;
    EXPECT_EQ(resp->body, c.body) << c.request;
  }
  RawConnection head(served->server->port());
  // HEAD is answered with the status and type that GET would have, and the connection must close
  // afterwards.
  head.Send(Get("/export.zip?q=water", "HEAD"));
  const std::optional<RawResponse> answer = head.Read(true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->Header("Content-Type"), "application/zip");
  EXPECT_TRUE(head.WaitClosed());
}

// The archive holds each match's stored copy and record and, last, the CSV,
// which says which copy was gone; unzip finds every entry whole.
TEST_F(ExportsTest, ZipHoldsCopiesRecordsAndTheCsvListingWhatIsMissing) {
  const RawResponse resp = Ask(Get("/export.zip?expense=true&sort=date"));
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.Header("Content-Type"), "application/zip");
  EXPECT_EQ(resp.Header("Content-Disposition"), "attachment; filename=\"documents.zip\"");
  const std::string zip = dir / "export.zip";
  WriteTestFile(zip, resp.body);

  // unzip -t reads every entry and checks its CRC; 2>&1 brings its complaints into the failure
  // message.
  const auto [tested, whole] = Command("unzip -tq '" + zip + "' 2>&1");
  EXPECT_TRUE(whole) << tested;
  // -Z1 prints bare entry names, one per line in archive order, so the comparison below checks
  // order as well as names.
  const auto [listing, listed] = Command("unzip -Z1 '" + zip + "'");
  ASSERT_TRUE(listed);
  // Without an order parameter the newest date comes first: 03-11, 03-10, 03-09. The category
  // "Quittung Café" becomes the directory quittung-café, and cccccccccccc has a record but no
  // store entry.
  EXPECT_EQ(listing,
            "store/bbbbbbbbbbbb.png\n"
            "records/quittung-café/bbbbbbbbbbbb.md\n"
            "store/aaaaaaaaaaaa.pdf\n"
            "records/invoice/aaaaaaaaaaaa.md\n"
            "records/invoice/cccccccccccc.md\n"
            "documents.csv\n");
  // cccccccccccc is left out because its stored value is empty and value() would throw.
  for (const std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
    const processor::DocumentRef doc = served->proc->GetDocument(id);
    ASSERT_TRUE(doc);
    const std::string copy = api::ExportedCopyName(dir.path(), *doc);
    // unzip -p writes only the entry's bytes, with no names or headings, so the output can be
    // compared directly.
    EXPECT_EQ(Command("unzip -p '" + zip + "' '" + copy + "'").first, stored[id].value()) << copy;
    // SetUp writes no record files, so the expected text is made from the served document.
    EXPECT_EQ(Command("unzip -p '" + zip + "' '" + api::ExportedRecordName(*doc) + "'").first,
              processor::RecordText(*doc));
  }
  const std::vector<CsvRow> rows = ParseCsv(Command("unzip -p '" + zip + "' documents.csv").first);
  ASSERT_EQ(rows.size(), 4u);
  // The archive's CSV ends in a "file" column, which /find.csv does not have.
  EXPECT_EQ(rows[0].back(), "file");
  std::map<std::string, std::string> files;
  // Starts at 1 to skip the header, and maps each ID to its last cell: the copy's name in the
  // archive, or "missing".
  for (size_t i = 1; i < rows.size(); ++i) files[rows[i][0]] = rows[i].back();
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"aaaaaaaaaaaa", "store/aaaaaaaaaaaa.pdf"},
                                                       {"bbbbbbbbbbbb", "store/bbbbbbbbbbbb.png"},
                                                       {"cccccccccccc", "missing"}}));
}

TEST_F(ExportsTest, ZipOfNoMatchesHoldsTheCsvAlone) {
  const std::string zip = dir / "empty.zip";
  WriteTestFile(zip, Ask(Get("/export.zip?q=nothing-holds-this")).body);
  // An archive without matches must still be one that unzip can list.
  const auto [listing, listed] = Command("unzip -Z1 '" + zip + "'");
  EXPECT_TRUE(listed);
  EXPECT_EQ(listing, "documents.csv\n");
}

}  // namespace
}  // namespace tessaly::testing
