// The routes that change documents, over real sockets, against a data root
// archived through the pipeline with the analysis double: each route's main
// path, each refusal, and what it leaves in the index file, the records, the
// stored copies, the trash and the ledger (read as CSV).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processor/ledger.h"
#include "processor/processor.h"
#include "processor/record.h"
#include "tests/support/archive_state.h"
#include "tests/support/raw_http.h"
#include "tests/support/sample_results.h"
#include "tests/support/served_archive.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
using processor::Document;
using processor::KimiResult;

// The ledger row a document has, as the CSV reader gives it back.
CsvRow RowOf(const Document& doc) {
  // The order is the ledger's column order, and other tests read rows by position: column 0 is the
  // ID and column 3 the amount. The file name, full text, tags and note have no column, which is
  // why edits to those are expected to leave the file untouched.
  return {doc.ID, doc.Date, doc.Vendor, doc.Amount, doc.Category, doc.Summary, doc.PDFPath};
}

// The JSON form of each document the index and its journal hold, by ID.
std::map<std::string, std::string> IndexedForms(const std::string& baseDir) {
  // Keyed by ID, so two archives compare equal whatever order their documents are listed in or
  // however they are split between index file and journal. Two documents with one ID would
  // collapse into the later one.
  std::map<std::string, std::string> forms;
  for (const Document& doc : ReadArchive(baseDir).index) {
    // IndexJson takes a list of shared documents, so each one is copied into a list of its own;
    // the form is then the one-document index text, which compares in a single step.
    forms[doc.ID] = processor::IndexJson({std::make_shared<const Document>(doc)});
  }
  return forms;
}

// The fixture adds just the two paths that the tests below look at directly. Both are built from
// base() at each call, so nothing is kept that could go stale when a test closes and reopens the
// archive.
class DocumentRoutesTest : public ServedArchiveTest {
 protected:
  std::string ledger() const { return base() + "/exports/expenses.csv"; }
  // A trash entry is a folder named by the document's ID. It holds entry.json, the stored copy
  // under its ID (<id>.pdf) and the record <id>.md.
  std::string trash(const std::string& id) const { return base() + "/trash/" + id; }
};

// Three expenses are archived and the middle one is edited: a ledger that dropped the row and
// appended the new one would read a, c, b and fail the comparison of rows.
TEST_F(DocumentRoutesTest, EditChangesTheIndexTheRecordAndTheLedgerRowInPlace) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  KimiResult later = kReceipt;
  later.Summary = "Dinner.";
  const std::string c = Archive("c.png", "receipt c", later);
  // Taken before the edit: the old record path is needed later to show that the record was moved
  // and not copied.
  const Document before = Indexed(b);
  const std::string tagBefore = ETag(b);

  // Without a fourth argument, Send names the JSON content type, which this route insists on. The
  // values include an ampersand, quotes that need escaping in both JSON and CSV, a negative
  // amount, and a category with a space and capitals.
  const RawResponse resp =
      Send("PATCH", "/doc/" + b,
           R"({"category":"Tax Return","amount":"-80.00","vendor":"Power & Light",)"
           R"("summary":"Edited, \"quoted\".","date":"2025-03-02","filename":"power.pdf"})");
  // An assertion, since every check after it presumes that the edit took effect; the streamed body
  // shows the reason for a refusal.
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;

  const Document after = Indexed(b);
  EXPECT_EQ(after.Category, "Tax Return");
  EXPECT_EQ(after.Amount, "-80.00");
  EXPECT_EQ(after.Vendor, "Power & Light");
  EXPECT_EQ(after.Summary, "Edited, \"quoted\".");
  EXPECT_EQ(after.Date, "2025-03-02");
  EXPECT_EQ(after.Filename, "power.pdf");
  // full_text and is_expense are not in the body: a field that is left out keeps its value and is
  // not reset to empty or false.
  EXPECT_EQ(after.FullText, before.FullText);
  EXPECT_TRUE(after.IsExpense);
  // What cannot be set stays, and the record follows its category.
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.Hash, before.Hash);
  EXPECT_EQ(after.PDFPath, before.PDFPath);
  // Times are compared as text down to the nanosecond, so an edit that stamped the document anew
  // would show.
  EXPECT_EQ(FormatRFC3339Nano(after.ProcessedAt), FormatRFC3339Nano(before.ProcessedAt));
  // The folder is derived from the category: "Tax Return" is lowercased and its space becomes a
  // hyphen, giving records/tax-return.
  EXPECT_EQ(after.RecordPath, base() + "/records/tax-return/" + b + ".md");

  // The answer is the document as /doc shows it, with its new entity tag.
  const RawResponse shown = Send("GET", "/doc/" + b, "", "");
  EXPECT_EQ(resp.body, shown.body);
  EXPECT_EQ(resp.Header("ETag"), shown.Header("ETag"));
  EXPECT_NE(resp.Header("ETag"), tagBefore);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");

  // The expected record is rendered from the edited document, so a record that was moved to the
  // new folder but kept its old text would fail here.
  EXPECT_EQ(ReadTestFile(after.RecordPath), processor::RecordText(after));
  EXPECT_FALSE(fs::exists(before.RecordPath));
  EXPECT_EQ(ReadTestFile(after.PDFPath), "invoice b");
  // The row changed in its place; the others are as they were.
  EXPECT_EQ(LedgerRows(),
            (std::vector<CsvRow>{RowOf(Indexed(a)), RowOf(after), RowOf(Indexed(c))}));
  ExpectSettled();

  // After a restart the answer has to come from what was saved; an edit held in memory alone would
  // be lost at this point.
  Restart();
  EXPECT_EQ(Send("GET", "/doc/" + b, "", "").body, shown.body);
}

// Walks one ledger through an added row, a removed row, an edit outside its columns and an edit
// without effect. Each step starts from the state the step before left, so their order matters.
TEST_F(DocumentRoutesTest, TheLedgerFollowsWhatAnEditMakesOfAnExpense) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  const std::string l = Archive("l.pdf", "letter l", kLetter);

  // A letter that is an expense after all: its row comes at the end.
  ASSERT_EQ(Send("PATCH", "/doc/" + l, R"({"is_expense":true,"amount":"5"})").statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(LedgerRows(),
            (std::vector<CsvRow>{RowOf(Indexed(a)), RowOf(Indexed(b)), RowOf(Indexed(l))}));

  // An expense that is none: its row goes.
  ASSERT_EQ(Send("PATCH", "/doc/" + a, R"({"is_expense":false})").statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(LedgerRows(), (std::vector<CsvRow>{RowOf(Indexed(b)), RowOf(Indexed(l))}));

  // A field the ledger does not show leaves the file alone.
  struct stat was {};
  // The inode is noted along with the text: a rewrite through a temporary file renamed into place
  // would give the same bytes under a new inode, and the text alone would not reveal it.
  ASSERT_EQ(::stat(ledger().c_str(), &was), 0);
  const std::string csv = ReadTestFile(ledger());
  ASSERT_EQ(Send("PATCH", "/doc/" + b, R"({"full_text":"new text"})").statusLine,
            "HTTP/1.1 200 OK");
  struct stat now {};
  ASSERT_EQ(::stat(ledger().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(ReadTestFile(ledger()), csv);
  EXPECT_EQ(Indexed(b).FullText, "new text");

  // An edit that changes nothing changes no file.
  const auto files = SettledFiles();
  // The same body as in the edit before, so the new value equals the stored one. It is still
  // answered with 200, but neither the index nor its journal may grow by it.
  ASSERT_EQ(Send("PATCH", "/doc/" + b, R"({"full_text":"new text"})").statusLine,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(FilesUnder(base()), files);
  ExpectConsistent(Disk());
}

TEST_F(DocumentRoutesTest, TagsAndNoteAreSetByAnEditAndLeaveTheRecordAndTheLedgerAlone) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string record = ReadTestFile(Indexed(a).RecordPath);
  const std::string csv = ReadTestFile(ledger());
  // The answer without tags or note is kept whole, to be compared byte by byte once both have been
  // set and cleared again.
  const std::string untagged = Send("GET", "/doc/" + a, "", "").body;
  EXPECT_EQ(untagged.find("\"tags\""), std::string::npos);
  EXPECT_EQ(untagged.find("\"note\""), std::string::npos);
  const std::string tagBefore = ETag(a);

  // Tags are kept as typed, white space tidied, a second spelling of one
  // left out.
  RawResponse resp = Send("PATCH", "/doc/" + a,
                          R"({"tags":["  Steuer\t 2025 ","Küche","STEUER 2025","kuche"],)"
                          R"("note":"Paid in cash.\nAsk for a receipt."})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  Document doc = Indexed(a);
  // Traced: "  Steuer\t 2025 " loses its outer blanks, and the tab and space inside become one
  // space. "STEUER 2025" then differs by case alone and "kuche" by case and the umlaut, so both
  // count as repeats, and the spelling that came first stays.
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"Steuer 2025", "Küche"}));
  EXPECT_EQ(doc.Note, "Paid in cash.\nAsk for a receipt.");
  // In this raw string \n is a backslash and an n, the escape as it stands in the JSON text,
  // whereas the note compared above holds a real line break. The match also pins tags before note.
  EXPECT_NE(resp.body.find(R"("tags":["Steuer 2025","Küche"],"note":"Paid in cash.\nAsk)"),
            std::string::npos)
      << resp.body;
  EXPECT_NE(resp.Header("ETag"), tagBefore);
  // The record and the ledger show neither tags nor note, so both must be byte for byte what they
  // were, although the entity tag has changed.
  EXPECT_EQ(ReadTestFile(doc.RecordPath), record);
  EXPECT_EQ(ReadTestFile(ledger()), csv);

  // An empty list and an empty note leave the keys out again.
  resp = Send("PATCH", "/doc/" + a, R"({"tags":[],"note":""})");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_EQ(resp.body, untagged);
  // The entity tag is back at its first value: it follows the content and is no counter of
  // changes. A client that holds the earlier tag therefore matches again.
  EXPECT_EQ(resp.Header("ETag"), tagBefore);
  doc = Indexed(a);
  EXPECT_TRUE(doc.Tags.empty());
  // The index may sit partly in its journal, with master.json older or absent, so it is saved
  // first. Otherwise the search below could look at a file that does not yet reflect the last
  // edit.
  ASSERT_TRUE(proc->saveIndex());
  EXPECT_EQ(ReadTestFile(base() + "/index/master.json").find("\"tags\""), std::string::npos);
  ExpectSettled();
}

// A PATCH body that sets `key` to `bytes` letters.
std::string Field(const std::string& key, size_t bytes) {
  // The letter x needs no escape in JSON, so the value the server decodes has exactly `bytes`
  // bytes and a limit can be tested to the byte.
  return "{\"" + key + "\":\"" + std::string(bytes, 'x') + "\"}";
}

// A PATCH body that sets `count` tags, "t0", "t1", ...
std::string ManyTags(int count) {
  std::string body = R"({"tags":[)";
  // The comma goes before each tag but the first: ManyTags(2) gives {"tags":["t0","t1"]}. The tags
  // differ from one another, so leaving out repeats cannot bring the count back under the limit.
  for (int i = 0; i < count; ++i) body += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return body + "]}";
}

// A category may hold up to 1000 bytes, while a folder name on common file systems may hold 255.
// The category itself must stay uncut in the index and ledger; the folder name alone is shortened.
TEST_F(DocumentRoutesTest, ACategoryTooLongForAFolderNameIsKeptInAFolderThatFits) {
  KimiResult analysed = kReceipt;
  analysed.Category = std::string(300, 'L');
  const std::string a = Archive("a.pdf", "receipt a", analysed);
  const Document first = Indexed(a);
  EXPECT_EQ(first.Category, analysed.Category);
  EXPECT_EQ(ReadTestFile(first.RecordPath), processor::RecordText(first));

  // Edited to another long category, then edited again.
  const std::string other = std::string(299, 'l') + "2";
  // Once lowercased, the two categories are 300 letters l, and 299 of them followed by "2". They
  // differ in the last byte alone, so names merely cut to length would fall together.
  RawResponse resp = Send("PATCH", "/doc/" + a, R"({"category":")" + other + R"("})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  // This edit does not touch the category, yet the record has to be rewritten: its folder must
  // come out the same when it is derived a second time, or the document would end up with two
  // records.
  resp = Send("PATCH", "/doc/" + a, R"({"summary":"again"})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  const Document doc = Indexed(a);
  EXPECT_EQ(doc.Category, other);
  EXPECT_EQ(doc.Summary, "again");
  EXPECT_EQ(ReadTestFile(doc.RecordPath), processor::RecordText(doc));
  // Different categories must not share a folder even when their names are too long, so the
  // shortened name has to depend on the part that was cut off.
  EXPECT_NE(fs::path(doc.RecordPath).parent_path(), fs::path(first.RecordPath).parent_path());
  EXPECT_FALSE(fs::exists(first.RecordPath));
  EXPECT_EQ(LedgerRows(), std::vector<CsvRow>{RowOf(doc)});
  ExpectSettled();
}

// Each case is refused for one reason and must leave the data root byte for byte as it was,
// including the case where a good field stands beside a bad one.
TEST_F(DocumentRoutesTest, EditRefusalsChangeNothing) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  // Header fields are passed as raw lines, each with its own CRLF, so that further ones can simply
  // be appended, as the If-Match case does.
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, method, target, body, fields;
    std::string status, answer;  // the answer's beginning
  };
  const std::string doc = "/doc/" + a;
  // The lengths lie mostly one over their limit: 256 for 255, 1001 for 1000, (8 << 20) + 1 =
  // 8388609 for 8388608, and (64 << 10) + 1 = 65537 for 65536. The 10 MB summary is far over its
  // own limit but under the 16 MiB allowed for a body, so the answer comes from the check of the
  // field and not from that of the body.
  const std::vector<Case> cases = {
      {"not JSON", "PATCH", doc, "{", json, "400 Bad Request", "Invalid JSON: "},
      {"an array", "PATCH", doc, "[]", json, "400 Bad Request",
       "The body must be a JSON object of the fields to change\n"},
      {"a string", "PATCH", doc, "\"x\"", json, "400 Bad Request",
       "The body must be a JSON object of the fields to change\n"},
      {"unknown field", "PATCH", doc, R"({"colour":"red"})", json, "400 Bad Request",
       "Unknown field \"colour\" (the fields are category, summary, full_text, is_expense, "
       "amount, vendor, date, filename, tags and note)\n"},
      {"id", "PATCH", doc, R"({"id":"x"})", json, "400 Bad Request",
       "Field \"id\" cannot be set\n"},
      {"hash", "PATCH", doc, R"({"hash":"x"})", json, "400 Bad Request",
       "Field \"hash\" cannot be set\n"},
      {"processed_at", "PATCH", doc, R"({"processed_at":"2025-01-01T00:00:00Z"})", json,
       "400 Bad Request", "Field \"processed_at\" cannot be set\n"},
      {"pdf_path", "PATCH", doc, R"({"pdf_path":"/etc/passwd"})", json, "400 Bad Request",
       "Field \"pdf_path\" cannot be set\n"},
      {"record_path", "PATCH", doc, R"({"record_path":"/tmp/x"})", json, "400 Bad Request",
       "Field \"record_path\" cannot be set\n"},
      {"text for a flag", "PATCH", doc, R"({"is_expense":"yes"})", json, "400 Bad Request",
       "Field \"is_expense\" must be a boolean, not string\n"},
      {"number for a text", "PATCH", doc, R"({"amount":12.5})", json, "400 Bad Request",
       "Field \"amount\" must be a string, not number\n"},
      {"null for a text", "PATCH", doc, R"({"vendor":null})", json, "400 Bad Request",
       "Field \"vendor\" must be a string, not null\n"},
      {"good fields with a bad one", "PATCH", doc, R"({"summary":"new","category":[]})", json,
       "400 Bad Request", "Field \"category\" must be a string, not array\n"},
      {"a path for a file name", "PATCH", doc, R"({"filename":"../x.pdf"})", json,
       "400 Bad Request", "Field \"filename\" must be a file name"},
      {"an empty file name", "PATCH", doc, R"({"filename":""})", json, "400 Bad Request",
       "Field \"filename\" must be a file name"},
      {"a control character in the file name", "PATCH", doc, R"({"filename":"a\nb.pdf"})", json,
       "400 Bad Request", "Field \"filename\" must be a file name"},
      {"a dot for a file name", "PATCH", doc, R"({"filename":"."})", json, "400 Bad Request",
       "Field \"filename\" must be a file name"},
      {"two dots for a file name", "PATCH", doc, R"({"filename":".."})", json, "400 Bad Request",
       "Field \"filename\" must be a file name"},
      {"a slash for a file name", "PATCH", doc, R"({"filename":"/"})", json, "400 Bad Request",
       "Field \"filename\" must be a file name"},
      {"NUL in the file name", "PATCH", doc, R"({"filename":"a\u0000.pdf"})", json,
       "400 Bad Request", "Field \"filename\" must be a file name"},
      {"a file name over 255 bytes", "PATCH", doc, Field("filename", 256), json, "400 Bad Request",
       "Field \"filename\" holds 256 bytes, more than the 255 it may hold\n"},
      {"a 10 MB summary", "PATCH", doc, Field("summary", 10 << 20), json, "400 Bad Request",
       "Field \"summary\" holds 10485760 bytes, more than the 65536 it may hold\n"},
      {"a long transcription", "PATCH", doc, Field("full_text", (8 << 20) + 1), json,
       "400 Bad Request", "Field \"full_text\" holds 8388609 bytes, more than the 8388608"},
      {"a long category", "PATCH", doc, Field("category", 1001), json, "400 Bad Request",
       "Field \"category\" holds 1001 bytes, more than the 1000 it may hold\n"},
      {"a long vendor", "PATCH", doc, Field("vendor", 1001), json, "400 Bad Request",
       "Field \"vendor\" holds 1001 bytes"},
      {"a long amount", "PATCH", doc, Field("amount", 101), json, "400 Bad Request",
       "Field \"amount\" holds 101 bytes, more than the 100 it may hold\n"},
      {"a long date", "PATCH", doc, Field("date", 101), json, "400 Bad Request",
       "Field \"date\" holds 101 bytes"},
      {"text for the tags", "PATCH", doc, R"({"tags":"tax"})", json, "400 Bad Request",
       "Field \"tags\" must be an array of strings, not string\n"},
      {"a number among the tags", "PATCH", doc, R"({"tags":["tax",2025]})", json, "400 Bad Request",
       "Field \"tags\" must be an array of strings, not an array holding number\n"},
      {"an empty tag", "PATCH", doc, R"({"tags":["tax"," "]})", json, "400 Bad Request",
       "Field \"tags\": a tag must not be empty\n"},
      {"a control character in a tag", "PATCH", doc, R"({"tags":["a\u0007b"]})", json,
       "400 Bad Request", "Field \"tags\": tag \"a\\x07b\" holds a control character\n"},
      {"a tag over 100 bytes", "PATCH", doc, R"({"tags":[")" + std::string(101, 't') + R"("]})",
       json, "400 Bad Request",
       "Field \"tags\": a tag holds 101 bytes, more than the 100 a tag may hold\n"},
      {"101 tags", "PATCH", doc, ManyTags(101), json, "400 Bad Request",
       "Field \"tags\": a document may carry 100 tags, not 101\n"},
      {"a long note", "PATCH", doc, Field("note", (64 << 10) + 1), json, "400 Bad Request",
       "Field \"note\" holds 65537 bytes, more than the 65536 it may hold\n"},
      {"no Content-Type", "PATCH", doc, R"({"summary":"new"})", "", "415 Unsupported Media Type",
       "Content-Type must be application/json\n"},
      {"a form's Content-Type", "PATCH", doc, R"({"summary":"new"})",
       "Content-Type: application/x-www-form-urlencoded\r\n", "415 Unsupported Media Type",
       "Content-Type must be application/json\n"},
      {"text/plain", "PATCH", doc, R"({"summary":"new"})", "Content-Type: text/plain\r\n",
       "415 Unsupported Media Type", "Content-Type must be application/json\n"},
      {"unknown document", "PATCH", "/doc/ffffffffffff", R"({"summary":"new"})", json,
       "404 Not Found", "Document not found\n"},
      {"no ID", "PATCH", "/doc/", R"({"summary":"new"})", json, "400 Bad Request",
       "Document ID required\n"},
      {"a version that is gone", "PATCH", doc, R"({"summary":"new"})",
       json + "If-Match: \"0123456789abcdef0123\"\r\n", "412 Precondition Failed",
       "Document has changed since it was read: load it again\n"},
  };
  // One picture serves for the whole loop, as no case may change anything. Comparing after each
  // request lets the trace name the case that did.
  const auto files = SettledFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse resp = Send(c.method, c.target, c.body, c.fields);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 " + c.status);
    // Only the beginning is compared: what follows "Invalid JSON: " is the parser's wording, and
    // some answers are given here in part. A body shorter than the expected beginning still fails.
    EXPECT_EQ(resp.body.substr(0, c.answer.size()), c.answer) << resp.body;
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(FilesUnder(base()), files);
  }
  // A body longer than any edit needs is refused before it is read (the
  // client waits for 100 Continue, as curl does before a large body).
  std::optional<RawResponse> large =
      Exchange(port(), "PATCH " + doc +
                           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/json\r\nExpect: 100-continue\r\nContent-Length: "
                           "16777217\r\n\r\n");
  // The announced length is 16 * 1024 * 1024 + 1 = 16777217, one byte over the limit, and no body
  // follows. The answer can therefore rest on the header alone. The assertion keeps the lines
  // below from reading an empty optional.
  ASSERT_TRUE(large);
  EXPECT_EQ(large->statusLine, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(large->body, "Request body too large\n");
  EXPECT_EQ(FilesUnder(base()), files);
  // The table also tried summaries that were valid in themselves, beside a bad field, without the
  // content type or against an outdated tag; none may have slipped through.
  EXPECT_EQ(Indexed(a).Summary, kReceipt.Summary);
}

// Edit, analysis and deletion take the same precondition: If-Match must name the document's
// present entity tag, or be "*".
TEST_F(DocumentRoutesTest, IfMatchGuardsEveryChange) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string stale = ETag(a);
  ASSERT_EQ(Send("PATCH", "/doc/" + a, R"({"summary":"one"})").statusLine, "HTTP/1.1 200 OK");
  const std::string current = ETag(a);
  // If the two tags were equal, the stale cases below would be let through, and their failures
  // would point at the wrong place.
  ASSERT_NE(current, stale);
  const std::string json = "Content-Type: application/json\r\n";

  struct Case {
    std::string name, method, target, body, ifMatch, status;
  };
  // The order matters: refusals come first, while the document is unchanged, then the edits that
  // succeed, and the deletion last, because no document is left after it. The weak tag carries the
  // right value but fails, since If-Match compares strongly. "<current>" stands for a tag that is
  // not yet known when the table is built.
  const std::vector<Case> cases = {
      {"edit, stale", "PATCH", "/doc/" + a, R"({"summary":"two"})", stale, "412"},
      {"edit, weak", "PATCH", "/doc/" + a, R"({"summary":"two"})", "W/" + current, "412"},
      {"analyse, stale", "POST", "/doc/" + a + "/analyze", "{}", stale, "412"},
      {"delete, stale", "DELETE", "/doc/" + a, "", stale, "412"},
      {"edit, any", "PATCH", "/doc/" + a, R"({"summary":"two"})", "*", "200"},
      {"edit, in a list", "PATCH", "/doc/" + a, R"({"summary":"three"})",
       "\"other\", " + std::string("<current>"), "200"},
      {"delete, current", "DELETE", "/doc/" + a, "", "<current>", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ifMatch = c.ifMatch;
    // The tag is fetched at the moment of the request because each successful edit changes it. The
    // 9 is the length of "<current>"; in the list case the text around it stays, giving "other"
    // followed by the current tag.
    if (size_t at = ifMatch.find("<current>"); at != std::string::npos) {
      ifMatch.replace(at, 9, ETag(a));
    }
    // Taken anew for each case, as the cases that succeed do change files.
    const auto files = SettledFiles();
    const RawResponse resp =
        Send(c.method, c.target, c.body, json + "If-Match: " + ifMatch + "\r\n");
    // "HTTP/1.1 " takes nine characters, so the three from position 9 on are the status code.
    EXPECT_EQ(resp.statusLine.substr(9, 3), c.status) << resp.body;
    if (c.status == "412") {
      EXPECT_EQ(FilesUnder(base()), files);
    }
  }
  EXPECT_EQ(analyzer->calls().size(), 1u);  // only the archiving: a refused analysis sends nothing
  // The last case really deleted the document, so the 200 was no empty success.
  EXPECT_TRUE(fs::exists(trash(a) + "/entry.json"));
}

TEST_F(DocumentRoutesTest, DeleteMovesTheDocumentToTheTrashAndRestorePutsItBackAsItWas) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  // The document, its shown form and its entity tag are taken before the deletion; the restored
  // document is held against these and not against anything read from the trash.
  const Document was = Indexed(b);
  const std::string shown = Send("GET", "/doc/" + b, "", "").body;
  const std::string tag = ETag(b);

  const RawResponse deleted = Send("DELETE", "/doc/" + b, "", "");
  ASSERT_EQ(deleted.statusLine, "HTTP/1.1 200 OK") << deleted.body;
  // The answer of /doc ends in a line break. Cutting off that last byte gives the bare object,
  // which must be found unchanged inside the answer to the deletion.
  EXPECT_NE(deleted.body.find("\"document\":" + shown.substr(0, shown.size() - 1)),
            std::string::npos)
      << deleted.body;
  // The time itself cannot be foreseen, so just the key and the start of a string value are
  // checked.
  EXPECT_NE(deleted.body.find("\"deleted_at\":\""), std::string::npos);

  // Gone from the catalogue, the index, the lists, the search and the ledger.
  EXPECT_EQ(Disk().Find(b), nullptr);
  EXPECT_EQ(Send("GET", "/doc/" + b, "", "").statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Send("GET", "/file/" + b, "", "").statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Send("GET", "/docs", "", "").body.find(b), std::string::npos);
  EXPECT_EQ(Send("GET", "/search?q=power", "", "").body.find(b), std::string::npos);
  EXPECT_EQ(LedgerRows(), std::vector<CsvRow>{RowOf(Indexed(a))});
  // Its files are in the trash, and nowhere else.
  EXPECT_FALSE(fs::exists(was.PDFPath));
  EXPECT_FALSE(fs::exists(was.RecordPath));
  EXPECT_EQ(ReadTestFile(trash(b) + "/" + b + ".pdf"), "invoice b");
  // The record goes to the trash as it was, without being rendered anew for the entry.
  EXPECT_EQ(ReadTestFile(trash(b) + "/" + b + ".md"), processor::RecordText(was));
  ExpectConsistent(Disk());

  const RawResponse listed = Send("GET", "/trash", "", "");
  EXPECT_EQ(listed.statusLine, "HTTP/1.1 200 OK");
  // Built from the deletion's own answer: without its final line break that answer must be exactly
  // the one element of the list, deletion time included.
  EXPECT_EQ(listed.body,
            "{\"count\":1,\"trash\":[" + deleted.body.substr(0, deleted.body.size() - 1) + "]}\n");
  EXPECT_EQ(Send("GET", "/trash/", "", "").body, listed.body);

  // The trash survives a restart.
  Restart();
  // Equal to the list from before the restart, so the deletion time has to have been saved with
  // the entry rather than kept in memory.
  EXPECT_EQ(Send("GET", "/trash", "", "").body, listed.body);

  const RawResponse restored = Send("POST", "/trash/" + b + "/restore", "{}");
  ASSERT_EQ(restored.statusLine, "HTTP/1.1 200 OK") << restored.body;
  EXPECT_EQ(restored.body, shown);
  // The same content gives the same entity tag, so a client that read the document before its
  // deletion can still use the tag it holds.
  EXPECT_EQ(restored.Header("ETag"), tag);
  EXPECT_EQ(Send("GET", "/doc/" + b, "", "").body, shown);
  // Compares the whole indexed form in one step, which covers the stored paths and the time of
  // processing as well as the fields that can be edited.
  EXPECT_EQ(processor::IndexJson({std::make_shared<const Document>(Indexed(b))}),
            processor::IndexJson({std::make_shared<const Document>(was)}));
  EXPECT_EQ(ReadTestFile(was.PDFPath), "invoice b");
  EXPECT_EQ(ReadTestFile(was.RecordPath), processor::RecordText(was));
  EXPECT_EQ(Send("GET", "/file/" + b, "", "").body, "invoice b");
  // Its row is back, at the end.
  EXPECT_EQ(LedgerRows(), (std::vector<CsvRow>{RowOf(Indexed(a)), RowOf(was)}));
  // The entry's folder has to go too. One left behind would block a later deletion of the same
  // document, which is refused when the trash already holds its ID.
  EXPECT_FALSE(fs::exists(trash(b)));
  EXPECT_EQ(Send("GET", "/trash", "", "").body, "{\"count\":0,\"trash\":[]}\n");
  ExpectSettled();
}

TEST_F(DocumentRoutesTest, OnlyTheLastCallDeletesForGood) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  ASSERT_EQ(Send("DELETE", "/doc/" + b, "", "").statusLine, "HTTP/1.1 200 OK");
  // Taken after the deletion, so that the difference made by the purge alone can be worked out
  // below.
  const auto files = SettledFiles();

  const RawResponse purged = Send("DELETE", "/trash/" + b, "", "");
  ASSERT_EQ(purged.statusLine, "HTTP/1.1 200 OK") << purged.body;
  EXPECT_EQ(purged.body, "{\"id\":\"" + b + "\",\"status\":\"removed\"}\n");
  // Exactly the trash entry's files are gone.
  auto left = files;
  // erase returns how many keys it removed, so 1 shows that the file was there before the purge.
  // What remains in `left` is what the data root must hold afterwards, no more and no less.
  for (const std::string& name : {std::string("entry.json"), b + ".pdf", b + ".md"}) {
    EXPECT_EQ(left.erase("trash/" + b + "/" + name), 1u) << name;
  }
  EXPECT_EQ(FilesUnder(base()), left);
  // An empty folder holds no file to show in the comparison above, so the entry's folder is
  // checked for here. The trash folder itself stays.
  EXPECT_TRUE(fs::is_empty(base() + "/trash"));
  EXPECT_EQ(Send("GET", "/trash", "", "").body, "{\"count\":0,\"trash\":[]}\n");
  // A purged entry is answered like one that never existed.
  EXPECT_EQ(Send("POST", "/trash/" + b + "/restore", "{}").statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(LedgerRows(), std::vector<CsvRow>{RowOf(Indexed(a))});
  ExpectConsistent(Disk());
}

// The duplicate check looks at the catalogue only: a deleted document's
// content is archived again as new, and the trash then keeps its entry.
TEST_F(DocumentRoutesTest, DeletedContentIsArchivedAgainAsNew) {
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  ASSERT_EQ(Send("DELETE", "/doc/" + b, "", "").statusLine, "HTTP/1.1 200 OK");
  KimiResult again = kInvoice;
  again.Summary = "Archived again.";
  // The ID follows from the content: the same bytes under another file name get the same ID. The
  // different summary tells the new document from the one in the trash.
  EXPECT_EQ(Archive("again.pdf", "invoice b", again), b);
  EXPECT_EQ(Indexed(b).Summary, "Archived again.");
  EXPECT_EQ(LedgerRows(), std::vector<CsvRow>{RowOf(Indexed(b))});

  const auto files = SettledFiles();
  // Catalogue and trash now both hold this ID. Restoring would replace the newer document, and
  // deleting would replace the older entry, so each is refused with 409 and both copies remain.
  const RawResponse restore = Send("POST", "/trash/" + b + "/restore", "{}");
  EXPECT_EQ(restore.statusLine, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(restore.body, "The archive holds a document with ID " + b + " again\n");
  const RawResponse second = Send("DELETE", "/doc/" + b, "", "");
  EXPECT_EQ(second.statusLine, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(second.body, "The trash already holds a document with ID " + b + "\n");
  EXPECT_EQ(FilesUnder(base()), files);
  ExpectConsistent(Disk());
}

TEST_F(DocumentRoutesTest, TrashRefusals) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  // The entry really is in the trash, so the cases that name it are refused for their method,
  // content type or path and not because it is absent.
  ASSERT_EQ(Send("DELETE", "/doc/" + a, "", "").statusLine, "HTTP/1.1 200 OK");
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, method, target, body, fields, status, answer;
  };
  // Three kinds of refusal are kept apart. An ID the trash does not hold, or a name that is no ID
  // at all, gets 404 with the trash's own message; a known path with the wrong method gets 405;
  // and a path that no route covers gets the general 404 page. The restore cases without JSON show
  // that the content type is demanded even though the body says nothing.
  const std::vector<Case> cases = {
      {"delete an unknown document", "DELETE", "/doc/ffffffffffff", "", "", "404 Not Found",
       "Document not found\n"},
      {"restore what the trash does not hold", "POST", "/trash/ffffffffffff/restore", "{}", json,
       "404 Not Found", "Document not found in the trash\n"},
      {"restore a name that is no ID", "POST", "/trash/.hidden/restore", "{}", json,
       "404 Not Found", "Document not found in the trash\n"},
      {"remove what the trash does not hold", "DELETE", "/trash/ffffffffffff", "", "",
       "404 Not Found", "Document not found in the trash\n"},
      {"restore without a JSON body", "POST", "/trash/" + a + "/restore", "", "",
       "415 Unsupported Media Type", "Content-Type must be application/json\n"},
      {"restore by a form", "POST", "/trash/" + a + "/restore", "x=1",
       "Content-Type: application/x-www-form-urlencoded\r\n", "415 Unsupported Media Type",
       "Content-Type must be application/json\n"},
      {"restore by GET", "GET", "/trash/" + a + "/restore", "", "", "405 Method Not Allowed",
       "Method not allowed\n"},
      {"an entry by GET", "GET", "/trash/" + a, "", "", "405 Method Not Allowed",
       "Method not allowed\n"},
      {"an entry by POST", "POST", "/trash/" + a, "{}", json, "405 Method Not Allowed",
       "Method not allowed\n"},
      {"the trash by DELETE", "DELETE", "/trash", "", "", "405 Method Not Allowed",
       "Method not allowed\n"},
      {"the trash by POST", "POST", "/trash", "{}", json, "405 Method Not Allowed",
       "Method not allowed\n"},
      {"below an entry", "GET", "/trash/" + a + "/x", "", "", "404 Not Found",
       "404 page not found\n"},
  };
  const auto files = SettledFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse resp = Send(c.method, c.target, c.body, c.fields);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 " + c.status);
    // Compared in full, unlike the refusals of an edit, as none of these texts has a part that
    // varies.
    EXPECT_EQ(resp.body, c.answer);
    EXPECT_EQ(FilesUnder(base()), files);
  }
  // A 405 has to name the methods that would do: the entry itself takes DELETE alone, and its
  // restore path POST alone.
  EXPECT_EQ(Send("GET", "/trash/" + a + "/restore", "", "").Header("Allow"), "POST");
  EXPECT_EQ(Send("GET", "/trash/" + a, "", "").Header("Allow"), "DELETE");
}

TEST_F(DocumentRoutesTest, AnalyseAgainReplacesTheAnalysedFields) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  analyzer->Answer(KimiResult{.Category = "other", .Summary = "x"});
  const std::string b = Archive("b.jpg", "blurry scan", kLetter);
  // Sets a file name, a tag and a note by hand before the second analysis, to find out which of
  // them it leaves alone.
  ASSERT_EQ(Send("PATCH", "/doc/" + b, R"({"filename":"kept.jpg","tags":["Kept"],"note":"kept"})")
                .statusLine,
            "HTTP/1.1 200 OK");
  const Document was = Indexed(b);

  // The answer has to be in place before the request, because the route calls the analysis while
  // it is being served.
  analyzer->Answer(kInvoice);
  const RawResponse resp = Send("POST", "/doc/" + b + "/analyze", "{}");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  // The stored copy was analysed, with its media type.
  ASSERT_EQ(analyzer->calls().size(), 3u);
  // Two of the three calls were made by the archiving. The last one must carry the bytes of the
  // stored copy, since the request itself holds nothing but an empty object.
  EXPECT_EQ(analyzer->calls().back().data, "blurry scan");
  EXPECT_EQ(analyzer->calls().back().mimeType, "image/jpeg");

  const Document now = Indexed(b);
  // The person's own fields are no analysis's to replace.
  EXPECT_EQ(now.Tags, std::vector<std::string>{"Kept"});
  EXPECT_EQ(now.Note, "kept");
  EXPECT_EQ(now.Category, kInvoice.Category);
  EXPECT_EQ(now.Summary, kInvoice.Summary);
  EXPECT_EQ(now.FullText, kInvoice.FullText);
  EXPECT_TRUE(now.IsExpense);
  EXPECT_EQ(now.Amount, kInvoice.Amount);
  EXPECT_EQ(now.Vendor, kInvoice.Vendor);
  EXPECT_EQ(now.Date, kInvoice.Date);
  // What the analysis does not give stays.
  EXPECT_EQ(now.Filename, "kept.jpg");
  EXPECT_EQ(FormatRFC3339Nano(now.ProcessedAt), FormatRFC3339Nano(was.ProcessedAt));
  // The category went from letter to invoice, so the record moves as it would after an edit, and
  // the old one must be gone.
  EXPECT_EQ(now.RecordPath, base() + "/records/invoice/" + b + ".md");
  EXPECT_EQ(resp.body, Send("GET", "/doc/" + b, "", "").body);
  EXPECT_EQ(ReadTestFile(now.RecordPath), processor::RecordText(now));
  EXPECT_FALSE(fs::exists(was.RecordPath));
  // The letter had no row, being no expense; the new analysis makes it one, so its row is added
  // after the receipt's.
  EXPECT_EQ(LedgerRows(), (std::vector<CsvRow>{RowOf(Indexed(a)), RowOf(now)}));
  ExpectSettled();
}

TEST_F(DocumentRoutesTest, AnalysisThatFailsOrCannotBeParsedChangesNothing) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    // Holds either an analysis or the error that came in its place, so one table covers a failed
    // call, a reply without a usable result, and requests that are turned away earlier.
    Result<KimiResult> answer;
    std::string method, target, fields, status, body;
  };
  Error refused("API error 401: bad key");
  // Parsed is what marks this reply as unusable. The other fields are filled in, and taking them
  // over would overwrite good values with "other" and a failure message.
  KimiResult unparsed{.Category = "other",
                      .Summary = "Failed to parse document",
                      .FullText = "I cannot read this.",
                      .Parsed = false};
  // A failed call gives 500 with the error's text, an unreadable reply 502. The last three carry a
  // valid invoice: were the request let through to the analysis, the document would change and the
  // comparison of files would show it.
  const std::vector<Case> cases = {
      {"a refusal", tessaly::unexpected(refused), "POST", "/doc/" + a + "/analyze", json,
       "500 Internal Server Error",
       "Failed to process file: Kimi analysis failed: API error 401: bad key\n"},
      {"a reply without a result", unparsed, "POST", "/doc/" + a + "/analyze", json,
       "502 Bad Gateway",
       "The analysis reply could not be parsed: the document keeps its earlier fields; try "
       "again\n"},
      {"GET", kInvoice, "GET", "/doc/" + a + "/analyze", "", "405 Method Not Allowed",
       "Method not allowed\n"},
      {"no JSON body", kInvoice, "POST", "/doc/" + a + "/analyze", "", "415 Unsupported Media Type",
       "Content-Type must be application/json\n"},
      {"an unknown document", kInvoice, "POST", "/doc/ffffffffffff/analyze", json, "404 Not Found",
       "Document not found\n"},
  };
  const auto files = SettledFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analyzer->Answer(c.answer);
    const RawResponse resp = Send(c.method, c.target, c.method == "POST" ? "{}" : "", c.fields);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(FilesUnder(base()), files);
  }
  // The refused GET names the method that the path does take.
  EXPECT_EQ(Send("GET", "/doc/" + a + "/analyze", "", "").Header("Allow"), "POST");
  EXPECT_EQ(Indexed(a).Summary, kReceipt.Summary);
}

// A page of another origin cannot change anything, and the pre-flights that
// a browser would send first do not grant the methods that change.
TEST_F(DocumentRoutesTest, OtherOriginsChangeNothing) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  ASSERT_EQ(Send("DELETE", "/doc/" + Archive("b.pdf", "invoice b", kInvoice), "", "").statusLine,
            "HTTP/1.1 200 OK");
  // The ID was not kept when the document was archived and deleted in one statement; it is worked
  // out again from the same content.
  const std::string b = IdOf("invoice b");
  // The content type is the right one, so a refusal cannot be the 415 of a wrong one and must come
  // from the origin.
  const std::string from = "Content-Type: application/json\r\nOrigin: http://evil.example\r\n";
  struct Route {
    std::string method, target, body;
  };
  // The targets exist, a in the archive and b in the trash, so without the check of the origin
  // these requests would succeed rather than end in 404.
  const Route routes[] = {
      {"PATCH", "/doc/" + a, R"({"summary":"planted"})"},
      {"DELETE", "/doc/" + a, ""},
      {"POST", "/doc/" + a + "/analyze", "{}"},
      {"POST", "/trash/" + b + "/restore", "{}"},
      {"DELETE", "/trash/" + b, ""},
  };
  const auto files = SettledFiles();
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.target);
    EXPECT_EQ(Send(route.method, route.target, route.body, from).statusLine,
              "HTTP/1.1 403 Forbidden");
    const RawResponse preflight =
        Send("OPTIONS", route.target, "",
             "Origin: http://evil.example\r\nAccess-Control-Request-Method: " + route.method +
                 "\r\nAccess-Control-Request-Headers: content-type\r\n");
    // A missing header counts as an empty list, which grants nothing and passes the two checks
    // below.
    const std::string methods = preflight.Header("Access-Control-Allow-Methods").value_or("");
    EXPECT_EQ(methods.find("PATCH"), std::string::npos) << methods;
    EXPECT_EQ(methods.find("DELETE"), std::string::npos) << methods;
  }
  EXPECT_EQ(FilesUnder(base()), files);
  // Both calls belong to the archiving, so the refused analysis was stopped before anything was
  // sent.
  EXPECT_EQ(analyzer->calls().size(), 2u);
}

// ---------------------------------------------------------------------------
// Failures part-way change nothing, or complete at the next start.

TEST_F(DocumentRoutesTest, AnIndexThatCannotBeSavedLeavesTheDocumentAsItWas) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  const std::string b = Archive("b.pdf", "invoice b", kInvoice);
  ASSERT_EQ(Send("DELETE", "/doc/" + b, "", "").statusLine, "HTTP/1.1 200 OK");
  // A regular file used as if it were a folder makes each open below it fail with "not a
  // directory". Unlike a folder without write permission, this also holds when the tests run as
  // root.
  WriteTestFile(base() + "/blocked", "a file where a folder should be");
  // The ledger is rewritten after a change is answered. Syncing it here settles the row removed by
  // the deletion, which could otherwise change the file after the picture below is taken.
  ASSERT_TRUE(proc->SyncLedger());
  const auto files = FilesUnder(base());
  const std::string shown = Send("GET", "/doc/" + a, "", "").body;
  // Read before the index is moved aside, as afterwards its path leads nowhere.
  const auto indexed = IndexedForms(base());
  // The index and its journal name files in a folder that cannot be: no
  // save succeeds.
  const std::string index = base() + "/index/master.json";
  const std::string journal = base() + "/index/journal";
  // master.json need not exist yet while the journal carries the changes, so its move depends on a
  // check; the journal is taken to be there.
  if (fs::exists(index)) fs::rename(index, base() + "/index/real.json");
  fs::rename(journal, base() + "/index/real journal");
  // The links keep the usual names but lead through the regular file "blocked", so opening either
  // name fails.
  fs::create_symlink(base() + "/blocked/master.json", index);
  fs::create_symlink(base() + "/blocked/journal", journal);

  struct Case {
    std::string name, method, target, body, answer;
  };
  // All four changes pass through the same save, which fails at the journal. By then files may
  // have been written or moved, so each change has to undo its own. The answers end at the
  // journal's path; the system's reason that follows is not compared.
  const Case cases[] = {
      {"edit", "PATCH", "/doc/" + a, R"({"category":"tax","amount":"1"})",
       "Failed to edit document: failed to save index: open " + journal},
      {"analyse", "POST", "/doc/" + a + "/analyze", "{}",
       "Failed to process file: failed to save index: open " + journal},
      {"delete", "DELETE", "/doc/" + a, "",
       "Failed to delete document: failed to save index: open " + journal},
      {"restore", "POST", "/trash/" + b + "/restore", "{}",
       "Failed to restore document: failed to save index: open " + journal},
  };
  analyzer->Answer(kInvoice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse resp = Send(c.method, c.target, c.body);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(resp.body.substr(0, c.answer.size()), c.answer) << resp.body;
    // Checked after each failure: a still shows its old fields, even after the failed deletion,
    // and b is still out of the catalogue after the failed restore.
    EXPECT_EQ(Send("GET", "/doc/" + a, "", "").body, shown);
    EXPECT_EQ(Send("GET", "/doc/" + b, "", "").statusLine, "HTTP/1.1 404 Not Found");
    auto now = FilesUnder(base());
    // The index folder is left out on both sides, since the test itself put the links and the
    // renamed files there.
    std::erase_if(now, [](const auto& file) { return file.first.starts_with("index/"); });
    auto expected = files;
    std::erase_if(expected, [](const auto& file) { return file.first.starts_with("index/"); });
    EXPECT_EQ(now, expected);
  }

  // Mended, the next start finds everything as it was, and nothing under way.
  fs::remove(index);
  // remove takes away the link and not what it points to, so the real files can take their names
  // back.
  fs::remove(journal);
  if (fs::exists(base() + "/index/real.json")) fs::rename(base() + "/index/real.json", index);
  fs::rename(base() + "/index/real journal", journal);
  Restart();
  EXPECT_EQ(Send("GET", "/doc/" + a, "", "").body, shown);
  auto now = FilesUnder(base());
  std::erase_if(now, [](const auto& file) { return file.first.starts_with("index/"); });
  auto expected = files;
  std::erase_if(expected, [](const auto& file) { return file.first.starts_with("index/"); });
  EXPECT_EQ(now, expected);
  // Compared by document and not by file: the restart may save the index in another form with the
  // same content.
  EXPECT_EQ(IndexedForms(base()), indexed);
  ExpectSettled();
}

TEST_F(DocumentRoutesTest, ARecordThatCannotBeWrittenLeavesTheDocumentAsItWas) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  // "Tax" maps to the folder name tax, and a regular file of that name already stands there, so
  // the folder cannot be made.
  WriteTestFile(base() + "/records/tax", "a file where the folder should be");
  const auto files = SettledFiles();
  const RawResponse resp = Send("PATCH", "/doc/" + a, R"({"category":"Tax"})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(resp.body, "Failed to edit document: failed to write record: mkdir " + base() +
                           "/records/tax: not a directory\n");
  // The old record, the index and the ledger are as before: the edit failed before it was
  // committed.
  EXPECT_EQ(FilesUnder(base()), files);
  EXPECT_EQ(Indexed(a).Category, "receipt");
  ExpectSettled();
}

TEST_F(DocumentRoutesTest, ALedgerThatCannotBeRewrittenIsRewrittenAtTheNextStart) {
  const std::string a = Archive("a.pdf", "receipt a", kReceipt);
  // A row of no catalogued document makes the ledger large: room for the
  // index, the record, the mark and the list of pending rows, but not for a
  // new ledger.
  Document filler;
  filler.ID = "ffffffffffff";
  // 64 << 10 is 65536 bytes of summary, twice the limit of 32 << 10 = 32768 set below. Any full
  // rewrite of the ledger has to pass that limit.
  filler.Summary = std::string(64 << 10, 'f');
  ASSERT_TRUE(processor::Ledger(ledger()).exportExpense(filler));
  const std::string csv = ReadTestFile(ledger());

  // The limit holds for the whole process, and the archive under test runs in it, so its writes
  // are cut off as well. The earlier limit is kept to be put back.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once ignored, the
  // write fails with an error that the code can report.
  auto* previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Just the soft limit is lowered. The hard one stays, so the process can raise its limit again
  // without privileges.
  rlimit limited = previous;
  limited.rlim_cur = 32 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The edit is answered before the ledger is rewritten; a download of the
  // ledger, its rewrite and the stop's rewrite fail.
  const RawResponse edited = Send("PATCH", "/doc/" + a, R"({"amount":"$13.00"})");
  const RawResponse download = Send("GET", "/expenses.csv", "", "");
  const Status synced = proc->SyncLedger();
  // Closed while the limit still holds, so that the rewrite at the stop fails too and the work is
  // left for the next start. The results so far are merely collected: a failed assertion in
  // between would return with the limit still in force.
  Close();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(edited.statusLine, "HTTP/1.1 200 OK") << edited.body;
  EXPECT_EQ(download.statusLine, "HTTP/1.1 500 Internal Server Error");
  // The temporary file's name goes on after ".tmp-" with a part that is not fixed here, so the
  // comparisons stop at this point.
  const std::string failure = "write " + ledger() + ".tmp-";
  const std::string answer = "Failed to rewrite the ledger: " + failure;
  EXPECT_EQ(download.body.substr(0, answer.size()), answer) << download.body;
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text().substr(0, failure.size()), failure);
  const std::vector<std::string> logged = logs.messages();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [&](const std::string& m) { return m.starts_with(answer); }));
  EXPECT_EQ(Indexed(a).Amount, "$13.00");
  // The failed rewrites went to a temporary file, so the earlier ledger is still whole, though it
  // shows the old amount.
  EXPECT_EQ(ReadTestFile(ledger()), csv);

  Open();
  const std::vector<CsvRow> rows = ReadArchive(base()).ledgerRows;
  // The receipt keeps its first place with the new amount, and the filler's row survives although
  // no document belongs to it: the rewrite changes the rows that are pending and carries the
  // others over.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], RowOf(Indexed(a)));
  EXPECT_EQ(rows[0][3], "$13.00");
  EXPECT_EQ(rows[1][0], "ffffffffffff");
  // The list of pending rows has done its work and must be gone, or the next start would take the
  // same rows up again.
  EXPECT_FALSE(fs::exists(base() + "/index/ledger-pending"));
  ExpectNoChangeUnderWay();  // the filler's row is no catalogued expense
}

// ---------------------------------------------------------------------------
// A change cut off at any step is settled at the next start: the index
// decides whether the document is as it was or as it was to be.

TEST_F(DocumentRoutesTest, ChangesCutOffAreSettledAtTheNextStart) {
  const std::string changes = base() + "/index/changes";
  // Writes the mark that a change under way leaves in the changes folder, one file per document.
  // An edit with the records p and q gives {"id":"...","kind":"edit","records":["p","q"]};
  // deletions and restores list no records.
  auto mark = [&](const std::string& id, const std::string& kind,
                  const std::vector<std::string>& records = {}) {
    std::string list;
    for (const std::string& path : records) list += (list.empty() ? "\"" : ",\"") + path + "\"";
    WriteTestFile(changes + "/" + id + ".json",
                  R"({"id":")" + id + R"(","kind":")" + kind + R"(","records":[)" + list + "]}");
  };
  // The index as the disk holds it: the file and its journal, either of
  // which may be missing.
  struct Saved {
    std::map<std::string, std::string> index;
    std::string ledger;
  };
  // Takes the index files and the ledger as they are now. A file that is missing is not entered,
  // so that rewind can tell missing from empty.
  auto save = [&] {
    Saved saved{.ledger = ReadTestFile(ledger())};
    for (const char* name : {"master.json", "journal"}) {
      const std::string path = base() + "/index/" + name;
      if (fs::exists(path)) saved.index[name] = ReadTestFile(path);
    }
    return saved;
  };
  // Puts back an earlier state of the disk, index and ledger separately. Putting back the index
  // undoes the commit, while leaving it keeps the change committed; the ledger is put back in both
  // situations, as it is rewritten last.
  auto rewind = [&](const Saved& saved, bool index, bool ledgerToo) {
    if (index) {
      // Both names are removed first, so a journal or index file that did not exist at the time of
      // the save does not linger with later changes.
      for (const char* name : {"master.json", "journal"}) fs::remove(base() + "/index/" + name);
      for (const auto& [name, text] : saved.index) WriteTestFile(base() + "/index/" + name, text);
    }
    if (ledgerToo) WriteTestFile(ledger(), saved.ledger);
  };

  struct Case {
    std::string name;
    // Brings the data root into the state the cut-off change left.
    std::function<void(const std::string& id)> cutOff;
    bool archived;  // where the document is once settled: archive or trash
    std::string category;
  };
  // Each change comes in two versions, cut off before and after the index was saved. Where
  // possible the change is really carried out and then partly taken back, so the files left over
  // are those the program itself makes. The expected outcome follows the index: before the commit
  // the old state, after it the new one.
  const std::vector<Case> cases = {
      {"edit, before its commit",
       [&](const std::string& id) {
         const Document doc = Indexed(id);
         WriteTestFile(base() + "/records/tax/" + id + ".md", "the new record, half done");
         // The index still says receipt, so the half-written file under tax has to go. The mark
         // names both records, which is how the next start can find the one that the index does
         // not know.
         mark(id, "edit", {doc.RecordPath, base() + "/records/tax/" + id + ".md"});
       },
       true, "receipt"},
      {"edit, after its commit",
       [&](const std::string& id) {
         const Document doc = Indexed(id);
         const std::string record = ReadTestFile(doc.RecordPath);
         const Saved saved = save();
         ASSERT_EQ(Send("PATCH", "/doc/" + id, R"({"category":"tax","amount":"$1"})").statusLine,
                   "HTTP/1.1 200 OK");
         // The old record is put back beside the new one, as if the cut had come after the commit
         // but before the clean-up. Index and new record stay; the ledger goes back to its old
         // row.
         WriteTestFile(doc.RecordPath, record);
         rewind(saved, false, true);
         mark(id, "edit", {doc.RecordPath, base() + "/records/tax/" + id + ".md"});
       },
       true, "tax"},
      {"delete, before its commit",
       [&](const std::string& id) {
         const Saved saved = save();
         ASSERT_EQ(Send("DELETE", "/doc/" + id, "", "").statusLine, "HTTP/1.1 200 OK");
         // The files already lie in the trash while the index, put back, still lists the document:
         // settling must bring them back to the archive.
         rewind(saved, true, true);
         mark(id, "delete");
       },
       true, "receipt"},
      {"delete, after its commit",
       [&](const std::string& id) {
         const Saved saved = save();
         ASSERT_EQ(Send("DELETE", "/doc/" + id, "", "").statusLine, "HTTP/1.1 200 OK");
         // The index stays without the document, but the ledger again shows its row, which the
         // next start has to take out.
         rewind(saved, false, true);
         mark(id, "delete");
       },
       false, "receipt"},
      {"restore, before its commit",
       [&](const std::string& id) {
         const Document doc = Indexed(id);
         ASSERT_EQ(Send("DELETE", "/doc/" + id, "", "").statusLine, "HTTP/1.1 200 OK");
         // Just the stored copy has been moved back; the record and the entry are still in the
         // trash and the index does not list the document. Settling must return the copy to the
         // trash.
         fs::rename(trash(id) + "/" + id + ".pdf", doc.PDFPath);
         mark(id, "restore");
       },
       false, "receipt"},
      {"restore, after its commit",
       [&](const std::string& id) {
         ASSERT_EQ(Send("DELETE", "/doc/" + id, "", "").statusLine, "HTTP/1.1 200 OK");
         // Saved after the deletion, so the ledger put back below is the one without the
         // document's row.
         const Saved saved = save();
         const auto entry = FilesUnder(trash(id));
         ASSERT_EQ(Send("POST", "/trash/" + id + "/restore", "{}").statusLine, "HTTP/1.1 200 OK");
         // Of the entry's files only entry.json is put back, the state in which the copy and the
         // record have moved out but the entry has not been cleared away.
         for (const auto& [name, content] : entry) {
           if (name == "entry.json") WriteTestFile(trash(id) + "/" + name, content);
         }
         rewind(saved, false, true);
         mark(id, "restore");
       },
       true, "receipt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive is closed before its folder is removed, so that each case starts on a fresh root
    // with nothing still writing to the old one.
    Close();
    fs::remove_all(base());
    Open();
    // Archived first, so its row must stay at the front of the ledger whatever happens to the
    // second document, whose row is then the last.
    const std::string keep = Archive("keep.pdf", "invoice kept", kInvoice);
    const std::string id = Archive("a.pdf", "receipt a", kReceipt);
    c.cutOff(id);
    // A failed assertion inside cutOff returns from that function alone. Without this check the
    // loop would go on with a state that was never fully set up.
    if (::testing::Test::HasFatalFailure()) return;
    Restart();

    const ArchiveState disk = Disk();
    ExpectSettled(c.name);
    const std::string record = base() + "/records/" + c.category + "/" + id + ".md";
    if (c.archived) {
      ASSERT_NE(disk.Find(id), nullptr);
      EXPECT_EQ(disk.Find(id)->Category, c.category);
      EXPECT_EQ(ReadTestFile(record), processor::RecordText(*disk.Find(id)));
      EXPECT_FALSE(fs::exists(trash(id)));
      // The record must exist in one folder only; a copy left under the other category would be a
      // remnant of the change that was cut off.
      for (const std::string folder : {"receipt", "tax"}) {
        if (folder != c.category) {
          EXPECT_FALSE(fs::exists(base() + "/records/" + folder + "/" + id + ".md"));
        }
      }
      EXPECT_EQ(disk.ledgerRows.back(), RowOf(*disk.Find(id)));
    } else {
      EXPECT_EQ(disk.Find(id), nullptr);
      EXPECT_FALSE(fs::exists(record));
      EXPECT_FALSE(fs::exists(base() + "/store/" + id + ".pdf"));
      EXPECT_EQ(ReadTestFile(trash(id) + "/" + id + ".pdf"), "receipt a");
      EXPECT_TRUE(fs::exists(trash(id) + "/" + id + ".md"));
      // The answer begins with a brace, so "count" with its value is found at position 1. Any
      // other position, or npos, fails.
      EXPECT_EQ(Send("GET", "/trash", "", "").body.find("\"count\":1"), 1u);
    }
    // The document that took no part in the change must keep its row, and its place, in each case.
    EXPECT_EQ(disk.ledgerRows.front(), RowOf(*disk.Find(keep)));
  }
}

}  // namespace
}  // namespace tessaly::testing
