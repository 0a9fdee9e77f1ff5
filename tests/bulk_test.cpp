// POST /docs/bulk over real sockets, against a data root archived through
// the pipeline with the analysis double: each action as one change of the
// index, the records, the trash and the ledger, its undo, and every refusal,
// which leaves every file as it was.
#include "api/bulk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "processor/processor.h"
#include "processor/record.h"
#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"
#include "tests/support/sample_results.h"
#include "tests/support/served_archive.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
using processor::Document;
using processor::KimiResult;

// Three documents archived: a receipt, an invoice and a letter.
class BulkTest : public ServedArchiveTest {
 protected:
  // The base fixture is set up before anything is archived. The three documents are archived in a
  // fixed order with different contents, so each has its own ID. The receipt and the invoice get
  // rows in the ledger and the letter gets none, which is why the tests count two rows for three
  // documents.
  void SetUp() override {
    ServedArchiveTest::SetUp();
    a = Archive("a.pdf", "receipt a", kReceipt);
    b = Archive("b.pdf", "invoice b", kInvoice);
    c = Archive("c.pdf", "letter c", kLetter);
  }

  // Posts the body as JSON. More header lines may follow in "fields", each ending in \r\n; a
  // second Content-Type must not be given here, as one is already put in front.
  RawResponse Bulk(const std::string& body, const std::string& fields = "") {
    return Send("POST", "/docs/bulk", body, "Content-Type: application/json\r\n" + fields);
  }

  // The IDs of the receipt, the invoice and the letter. They also name the record files and the
  // folders in the trash.
  std::string a, b, c;
};

// The category of two documents as one change, then taken back with the
// answer's "before": records move both ways, the ledger follows.
TEST_F(BulkTest, SetsACategoryOnManyAndTakesItBack) {
  // Copies taken before the change, since the old record paths and categories are needed once the
  // index has moved on.
  const Document oldA = Indexed(a), oldB = Indexed(b);
  // The first ID is listed twice on purpose: three entries name two documents, and the answer must
  // count 2.
  const RawResponse resp = Bulk(R"({"ids":[")" + a + R"(",")" + b + R"(",")" + a +
                                R"("],"action":"set_category","category":"Tax 2025"})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_NE(resp.body.find(R"("count":2,"changed":2)"), std::string::npos) << resp.body;
  for (const std::string& id : {a, b}) {
    const Document now = Indexed(id);
    EXPECT_EQ(now.Category, "Tax 2025");
    // The category's folder is its name in lower case with a hyphen for the space: "Tax 2025"
    // becomes tax-2025.
    EXPECT_EQ(now.RecordPath, base() + "/records/tax-2025/" + id + ".md");
    // The record's text must match what the changed index entry gives, so a record moved without
    // being rewritten fails here.
    EXPECT_EQ(ReadTestFile(now.RecordPath), processor::RecordText(now));
  }
  EXPECT_FALSE(fs::exists(oldA.RecordPath));
  EXPECT_EQ(Indexed(c).Category, "letter");
  const ArchiveState disk = Disk();
  ASSERT_EQ(disk.ledgerRows.size(), 2u);
  // Column 4 of a ledger row holds the category.
  for (const CsvRow& row : disk.ledgerRows) EXPECT_EQ(row[4], "Tax 2025");
  ExpectSettled();

  // The answer's "before", as the "docs" of a "set", takes it back.
  const size_t before = resp.body.find(R"("before":)");
  ASSERT_NE(before, std::string::npos);
  // The 9 is the length of "before": with its quotes and colon. The value is cut from there up to
  // the answer's last closing brace, which works only while "before" is the last field of the
  // answer.
  const std::string docs = resp.body.substr(before + 9, resp.body.rfind('}') - before - 9);
  const RawResponse undone = Bulk(R"({"action":"set","docs":)" + docs + "}");
  ASSERT_EQ(undone.statusLine, "HTTP/1.1 200 OK") << undone.body;
  EXPECT_EQ(Indexed(a).Category, oldA.Category);
  EXPECT_EQ(Indexed(b).Category, oldB.Category);
  EXPECT_TRUE(fs::exists(oldA.RecordPath));
  ExpectSettled();
}

// Tags by a /find query, compared folded; the vendor by IDs; nothing but the
// index changes for tags, and a second add changes nothing.
TEST_F(BulkTest, AddsAndRemovesTagsFoundByAQueryAndSetsAVendor) {
  const auto files = SettledFiles();
  // The word is found in the invoice, whose summary is "Power bill.", and not in the receipt,
  // which must stay without tags.
  RawResponse resp = Bulk(R"({"find":{"q":"bill"},"action":"add_tags","tags":["Steuer","2025"]})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_EQ(Indexed(b).Tags, (std::vector<std::string>{"Steuer", "2025"}));
  EXPECT_TRUE(Indexed(a).Tags.empty());
  // Takes the map by value so that the snapshot itself stays whole, and drops the index files, the
  // one place where a change of tags may show.
  auto beside = [](std::map<std::string, std::string> all) {
    std::erase_if(all, [](const auto& file) { return file.first.starts_with("index/"); });
    return all;
  };
  EXPECT_EQ(beside(FilesUnder(base())), beside(files));  // records and ledger untouched

  // The invoice already carries "Steuer", which equals "STEUER" once folded. Both documents are
  // counted but one changes: the receipt takes the spelling sent, the invoice keeps its own.
  resp = Bulk(R"({"ids":[")" + a + R"(",")" + b + R"("],"action":"add_tags","tags":["STEUER"]})");
  EXPECT_NE(resp.body.find(R"("count":2,"changed":1)"), std::string::npos) << resp.body;
  EXPECT_EQ(Indexed(a).Tags, (std::vector<std::string>{"STEUER"}));
  EXPECT_EQ(Indexed(b).Tags, (std::vector<std::string>{"Steuer", "2025"}));

  // One spelling removes both "STEUER" and "Steuer", and the invoice's other tag stays.
  resp =
      Bulk(R"({"ids":[")" + a + R"(",")" + b + R"("],"action":"remove_tags","tags":["steuer"]})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_TRUE(Indexed(a).Tags.empty());
  EXPECT_EQ(Indexed(b).Tags, (std::vector<std::string>{"2025"}));

  // A vendor beginning with an equals sign, set on a document with a ledger row and on one
  // without.
  resp = Bulk(R"({"ids":[")" + a + R"(",")" + c + R"("],"action":"set_vendor","vendor":"=Shop"})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_EQ(Indexed(c).Vendor, "=Shop");
  const ArchiveState disk = Disk();
  ASSERT_EQ(disk.ledgerRows.size(), 2u);
  EXPECT_EQ(disk.ledgerRows[0][0], a);
  // The index keeps the vendor as sent, while the ledger puts an apostrophe in front, so that a
  // spreadsheet shows text and does not run a formula.
  EXPECT_EQ(disk.ledgerRows[0][2], "'=Shop");
  ExpectSettled();
}

// Deletes a document with a ledger row and one without, so the index falls from three entries to
// one and the ledger from two rows to one; restoring must bring back both and empty their places
// in the trash.
TEST_F(BulkTest, DeletesManyIntoTheTrashAndRestoresThem) {
  const auto files = SettledFiles();
  RawResponse resp = Bulk(R"({"ids":[")" + a + R"(",")" + c + R"("],"action":"delete"})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  const ArchiveState disk = Disk();
  EXPECT_EQ(disk.index.size(), 1u);
  EXPECT_EQ(disk.ledgerRows.size(), 1u);
  EXPECT_TRUE(fs::exists(base() + "/trash/" + a + "/entry.json"));
  EXPECT_TRUE(fs::exists(base() + "/trash/" + c + "/entry.json"));
  ExpectSettled();

  resp = Bulk(R"({"ids":[")" + a + R"(",")" + c + R"("],"action":"restore"})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_EQ(Disk().index.size(), 3u);
  EXPECT_FALSE(fs::exists(base() + "/trash/" + a));
  // Compares the number of files with the start, not their contents: nothing is left over from the
  // trash and nothing is missing.
  EXPECT_EQ(FilesUnder(base()).size(), files.size());
  ExpectSettled();
}

// Every refusal leaves every file as it was.
TEST_F(BulkTest, RefusesWholeChangesAndLeavesEverythingAsItWas) {
  std::string tooMany = R"({"action":"delete","ids":[)";
  // Runs up to and including the limit, which makes one ID too many: 10001 for a limit of 10000.
  // The IDs all differ, so dropping repeats cannot bring the list under it. None is archived, yet
  // the answer is 413 and not 404, so the size is judged before the documents are looked up.
  for (size_t i = 0; i <= api::kMostBulkDocuments; ++i) {
    tooMany += (i ? ",\"" : "\"") + std::to_string(100000000000 + i) + "\"";
  }
  tooMany += "]}";
  std::string hundredTags = "[";
  for (int i = 0; i < 100; ++i) hundredTags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  hundredTags += "]";
  // With "kept" on the invoice, the hundred new tags would make 101. The receipt has none and
  // could take them all, so this refusal also shows that one document's failure holds back the
  // whole change.
  ASSERT_TRUE(proc->EditDocument(b, {.tags = std::vector<std::string>{"kept"}}));
  const std::string ids = R"("ids":[")" + a + R"(",")" + b + R"("])";
  struct Case {
    // "fields" holds further header lines for the request; "text" is the whole body of the answer,
    // with its line end.
    std::string body, fields;
    std::string statusLine, text;
  };
  // Each case breaks one rule, in order of status. The 404 for "delete" names one archived
  // document beside an unknown one, and the 412 sends the tag of one document while two would
  // change: in both, the document that passes must stay untouched too.
  const std::vector<Case> cases = {
      {"[1]", "", "HTTP/1.1 400 Bad Request",
       "The body must be a JSON object with \"ids\" or \"find\", and \"action\"\n"},
      {"{" + ids + R"(,"action":"paint"})", "", "HTTP/1.1 400 Bad Request",
       "Field \"action\" must be one of set_category, set_vendor, add_tags, remove_tags, delete, "
       "restore, analyze and set\n"},
      {"{" + ids + R"(,"action":"set_category"})", "", "HTTP/1.1 400 Bad Request",
       "The action needs the field \"category\"\n"},
      {"{" + ids + R"(,"action":"delete","vendor":"x"})", "", "HTTP/1.1 400 Bad Request",
       "Field \"vendor\" does not go with this action\n"},
      {"{" + ids + R"(,"find":{},"action":"delete"})", "", "HTTP/1.1 400 Bad Request",
       "The body must name the documents by \"ids\" or by \"find\", one of them\n"},
      {R"({"find":{"sort":"size"},"action":"delete"})", "", "HTTP/1.1 400 Bad Request",
       "Parameter 'sort' must be date, processed, amount or relevance, not \"size\"\n"},
      {"{" + ids + R"(,"action":"add_tags","tags":[1]})", "", "HTTP/1.1 400 Bad Request",
       "Field \"tags\" must be an array of strings, not an array holding number\n"},
      {"{" + ids + R"(,"colour":"red","action":"delete"})", "", "HTTP/1.1 400 Bad Request",
       "Unknown field \"colour\" (the fields are ids, find, action, category, vendor, tags and "
       "docs)\n"},
      {R"({"ids":[")" + a + R"(","000000000000"],"action":"delete"})", "", "HTTP/1.1 404 Not Found",
       "Document not found: no document 000000000000\n"},
      {R"({"ids":["000000000000"],"action":"restore"})", "", "HTTP/1.1 404 Not Found",
       "Document not found in the trash: no trash entry 000000000000\n"},
      {"{" + ids + R"(,"action":"add_tags","tags":)" + hundredTags + "}", "",
       "HTTP/1.1 409 Conflict", "Document " + b + ": a document may carry 100 tags, not 101\n"},
      {"{" + ids + R"(,"action":"delete"})", "If-Match: " + ETag(a) + "\r\n",
       "HTTP/1.1 412 Precondition Failed",
       "Document has changed since it was read: load it again\n"},
      {tooMany, "", "HTTP/1.1 413 Payload Too Large",
       "A bulk change takes at most 10000 documents, not 10001\n"},
      {"{" + ids + R"(,"action":"delete"})", "Content-Type: text/plain\r\n",
       "HTTP/1.1 415 Unsupported Media Type", "Content-Type must be application/json\n"},
  };
  // Taken after the invoice got its tag, so that this edit is not mistaken for a trace of a
  // refused request.
  const auto files = SettledFiles();
  for (const Case& t : cases) {
    // A case with its own Content-Type goes round Bulk, which would add a second one.
    const RawResponse resp = t.fields.starts_with("Content-Type")
                                 ? Send("POST", "/docs/bulk", t.body, t.fields)
                                 : Bulk(t.body, t.fields);
    EXPECT_EQ(resp.statusLine, t.statusLine) << t.body.substr(0, 200);
    EXPECT_EQ(resp.body, t.text) << t.body.substr(0, 200);
    // Names and contents are compared after every case, so a partial write is pinned to the
    // request that made it.
    EXPECT_EQ(FilesUnder(base()), files) << t.body.substr(0, 200);
  }
  // Both tags listed in If-Match: the change goes through.
  const RawResponse both = Bulk("{" + ids + R"(,"action":"set_vendor","vendor":"V"})",
                                "If-Match: " + ETag(a) + ", " + ETag(b) + "\r\n");
  EXPECT_EQ(both.statusLine, "HTTP/1.1 200 OK") << both.body;
  // The path takes a POST; a GET is refused for its method.
  const RawResponse get = Send("GET", "/docs/bulk", "", "");
  EXPECT_EQ(get.statusLine, "HTTP/1.1 405 Method Not Allowed");
}

// "analyze" is answered before any analysis runs; each runs later, and the
// status shows what waits and what failed.
TEST_F(BulkTest, AnalysesAgainLaterOneAfterAnother) {
  // The double gives this one answer to each document, so the receipt and the letter both end with
  // the new summary.
  KimiResult again = kLetter;
  again.Summary = "Read again.";
  analyzer->Answer(again);
  const RawResponse resp = Bulk(R"({"ids":[")" + a + R"(",")" + c + R"("],"action":"analyze"})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 202 Accepted") << resp.body;
  EXPECT_EQ(resp.body, R"({"count":2,"queued":2})"
                       "\n");
  EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] {
    // An empty queue is not enough, since the last document leaves it while its analysis still
    // runs. The wait therefore also asks that nothing is running and that both summaries have
    // arrived.
    const processor::ReanalysisState state = proc->Reanalysis();
    return state.queued.empty() && !state.running && Indexed(a).Summary == "Read again." &&
           Indexed(c).Summary == "Read again.";
  }));
  // The invoice was not named, so it keeps its first summary.
  EXPECT_EQ(Indexed(b).Summary, "Power bill.");
  // Set only after the first two runs have ended; earlier, one of them could have met this error.
  analyzer->Answer(tessaly::unexpected(Error("API error 503: busy")));
  // The request is accepted all the same, as the failure comes later and shows in the status
  // alone.
  ASSERT_EQ(Bulk(R"({"ids":[")" + b + R"("],"action":"analyze"})").statusLine,
            "HTTP/1.1 202 Accepted");
  EXPECT_TRUE(Eventually(std::chrono::seconds(10), [&] {
    const processor::ReanalysisState state = proc->Reanalysis();
    // Exactly one failure: the two good runs before it left none behind.
    return state.failed.size() == 1 && state.failed[0].id == b;
  }));
  EXPECT_NE(proc->Reanalysis().failed[0].reason.find("API error 503: busy"), std::string::npos);
  ExpectSettled();
}

}  // namespace
}  // namespace tessaly::testing
