// The catalogue: the index file's form, loading it, saving it, and the three
// read operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "common/text.h"
#include "common/timestamp.h"
#include "config.h"
#include "processor/processor.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// A string that does not parse records a non-fatal failure and yields a default Timestamp, so the
// calling test runs on. ASSERT_TRUE cannot stand here, since it needs a function that returns
// void.
Timestamp Time(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Timestamp{});
}

// A complete document whose ID is twelve times `c`.
Document MakeDoc(char c) {
  Document d;
  d.ID = std::string(12, c);
  // Twelve characters of ID and 52 zeros make a hash of 64 characters that starts with the ID.
  // Entry and Bare build theirs the same way.
  d.Hash = d.ID + std::string(52, '0');
  d.Filename = "scan-" + std::string(1, c) + ".pdf";
  d.Category = "receipt";
  d.Summary = "Lunch <Joe's> & co.";
  d.FullText = "JOE'S DINER\nTotal: $12.50";
  d.PDFPath = "/home/u/documents/store/" + d.ID + ".pdf";
  d.RecordPath = "/home/u/documents/records/receipt/" + d.ID + ".md";
  // Five fractional digits and an offset other than Z, so a writer that normalised the time to UTC
  // or padded the fraction would fail the exact comparisons.
  d.ProcessedAt = Time("2025-03-04T17:05:09.48213+01:00");
  d.IsExpense = true;
  d.Amount = "$12.50";
  d.Vendor = "Joe's";
  d.Date = "2025-03-04";
  return d;
}

// Takes the document by value: a temporary is moved all the way in, while a named document is
// copied and the test may go on changing its own.
DocumentRef Ref(Document d) { return std::make_shared<const Document>(std::move(d)); }

// A set hides repeats, so a test that cares whether a document is listed twice has to compare the
// size of the list as well.
std::set<std::string> IdsOf(const std::vector<DocumentRef>& docs) {
  std::set<std::string> ids;
  for (const DocumentRef& d : docs) ids.insert(d->ID);
  return ids;
}

// stat follows symbolic links, so for a linked path this is the mode of the file at the end of the
// chain. The mask drops the file type bits. If stat fails, the zeroed struct gives 0 after the
// recorded failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The names are sorted because directory_iterator promises no order. Hidden files are listed too,
// so a comparison with the whole list also catches leftover temporary files.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for the life of the object.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is why it can sit in
  // the initialiser. The mask belongs to the whole process, so it also holds for files made by
  // other threads while the object lives.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// ---------------------------------------------------------------------------
// The index file's text.

TEST(CatalogueIndexFormTest, ExactIndentedForm) {
  // The second document has the three optional texts cleared. Its expected object must lack those
  // keys, yet still hold "is_expense": false, because that key is written for either value.
  Document plain = MakeDoc('b');
  plain.IsExpense = false;
  plain.Amount.clear();
  plain.Vendor.clear();
  plain.Date.clear();
  plain.ProcessedAt = Time("2025-01-02T03:04:05Z");

  // The comparison is exact in key order, two-space indent and line ends. The text stops at the
  // closing bracket, with no newline after it.
  EXPECT_EQ(IndexJson({Ref(MakeDoc('a')), Ref(plain)}),
            "[\n"
            "  {\n"
            "    \"id\": \"aaaaaaaaaaaa\",\n"
            "    \"hash\": \"aaaaaaaaaaaa0000000000000000000000000000000000000000000000000000\",\n"
            "    \"filename\": \"scan-a.pdf\",\n"
            "    \"category\": \"receipt\",\n"
            "    \"summary\": \"Lunch \\u003cJoe's\\u003e \\u0026 co.\",\n"
            "    \"full_text\": \"JOE'S DINER\\nTotal: $12.50\",\n"
            "    \"pdf_path\": \"/home/u/documents/store/aaaaaaaaaaaa.pdf\",\n"
            "    \"record_path\": \"/home/u/documents/records/receipt/aaaaaaaaaaaa.md\",\n"
            "    \"processed_at\": \"2025-03-04T17:05:09.48213+01:00\",\n"
            "    \"is_expense\": true,\n"
            "    \"amount\": \"$12.50\",\n"
            "    \"vendor\": \"Joe's\",\n"
            "    \"date\": \"2025-03-04\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"bbbbbbbbbbbb\",\n"
            "    \"hash\": \"bbbbbbbbbbbb0000000000000000000000000000000000000000000000000000\",\n"
            "    \"filename\": \"scan-b.pdf\",\n"
            "    \"category\": \"receipt\",\n"
            "    \"summary\": \"Lunch \\u003cJoe's\\u003e \\u0026 co.\",\n"
            "    \"full_text\": \"JOE'S DINER\\nTotal: $12.50\",\n"
            "    \"pdf_path\": \"/home/u/documents/store/bbbbbbbbbbbb.pdf\",\n"
            "    \"record_path\": \"/home/u/documents/records/receipt/bbbbbbbbbbbb.md\",\n"
            "    \"processed_at\": \"2025-01-02T03:04:05Z\",\n"
            "    \"is_expense\": false\n"
            "  }\n"
            "]");
}

// Written in pieces, the index text is the same text.
TEST(CatalogueIndexFormTest, PiecesMakeTheSameText) {
  // The lengths of full_text run from 0 to 699 and start over, so 3000 documents hold about 1 MB
  // of it. That is enough for the writer to hand over more than one piece, and piece ends can fall
  // at many different places in an entry.
  std::vector<DocumentRef> docs;
  for (int i = 0; i < 3000; ++i) {
    Document d = MakeDoc(static_cast<char>('a' + i % 26));
    d.FullText = std::string(static_cast<size_t>(i % 700), 'x') + "\n";
    docs.push_back(Ref(std::move(d)));
  }
  // None, one and all of the documents. Only the full list has to arrive in several pieces; the
  // small ones may come in one.
  for (size_t count : {size_t{0}, size_t{1}, docs.size()}) {
    SCOPED_TRACE(count);
    const std::vector<DocumentRef> some(docs.begin(), docs.begin() + static_cast<long>(count));
    std::string joined;
    size_t pieces = 0;
    ASSERT_TRUE(WriteIndexJson(some, [&](std::string_view piece) -> Status {
      // The piece is only a view, so its text is copied into the joined string before the callback
      // returns.
      joined += piece;
      ++pieces;
      return {};
    }));
    EXPECT_EQ(joined, IndexJson(some));
    if (count == docs.size()) {
      EXPECT_GT(pieces, 1u);
    }
  }
  // A sink that refuses the first piece: the writer has to stop and hand back the sink's own
  // error, text unchanged.
  const Status stopped =
      WriteIndexJson(docs, [](std::string_view) { return Status(Fail("full")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "full");
}

// The empty array has no line break between its brackets, unlike the indented form of a list with
// entries.
TEST(CatalogueIndexFormTest, EmptyCatalogueIsTwoBrackets) { EXPECT_EQ(IndexJson({}), "[]"); }

// Each expected tail runs from the is_expense key to the end of the text. This checks the order of
// the optional keys, the comma before each, and that no comma is left behind when a later key is
// absent.
TEST(CatalogueIndexFormTest, OptionalKeysOnlyWhenNotEmpty) {
  struct Case {
    const char* name;
    std::string amount, vendor, date;
    std::vector<std::string> tags;
    std::string note;
    std::string tail;  // the text after "is_expense"
  } cases[] = {
      {"all empty", "", "", "", {}, "", "\"is_expense\": false\n  }\n]"},
      {"amount only",
       "10",
       "",
       "",
       {},
       "",
       "\"is_expense\": false,\n    \"amount\": \"10\"\n  }\n]"},
      {"vendor only", "", "V", "", {}, "", "\"is_expense\": false,\n    \"vendor\": \"V\"\n  }\n]"},
      {"date only",
       "",
       "",
       "2025",
       {},
       "",
       "\"is_expense\": false,\n    \"date\": \"2025\"\n  }\n]"},
      {"amount and date",
       "1",
       "",
       "d",
       {},
       "",
       "\"is_expense\": false,\n    \"amount\": \"1\",\n    \"date\": \"d\"\n  }\n]"},
      {"tags only",
       "",
       "",
       "",
       {"Tax 2025", "Höme"},
       "",
       "\"is_expense\": false,\n    \"tags\": [\n      \"Tax 2025\",\n      \"Höme\"\n    ]\n  "
       "}\n]"},
      {"note only",
       "",
       "",
       "",
       {},
       "Paid in cash.\nKeep.",
       "\"is_expense\": false,\n    \"note\": \"Paid in cash.\\nKeep.\"\n  }\n]"},
      {"date, tags and note",
       "",
       "",
       "d",
       {"a"},
       "n",
       "\"is_expense\": false,\n    \"date\": \"d\",\n    \"tags\": [\n      \"a\"\n    ],\n"
       "    \"note\": \"n\"\n  }\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = MakeDoc('a');
    d.IsExpense = false;
    d.Amount = c.amount, d.Vendor = c.vendor, d.Date = c.date;
    d.Tags = c.tags, d.Note = c.note;
    const std::string json = IndexJson({Ref(d)});
    // The search for the quoted key finds the real one, because no text that MakeDoc sets earlier
    // in the object contains it.
    const auto at = json.find("\"is_expense\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.substr(at), c.tail);
  }
}

// ---------------------------------------------------------------------------
// Loading the index.

class CatalogueTest : public ::testing::Test {
 protected:
  std::string base() const { return root / "documents"; }
  std::string indexDir() const { return base() + "/index"; }
  std::string indexFile() const { return indexDir() + "/master.json"; }
  void WriteIndex(const std::string& text) { WriteTestFile(indexFile(), text); }
  // Each call builds a new processor, which loads whatever the index file holds at that moment. A
  // test therefore writes the file first, and calls this again to see a changed one.
  std::unique_ptr<Processor> Open() { return OpenProcessor(base()); }

  TempDir root;
  LogCapture logs;
};

// One valid entry of the given ID and summary, in compact form.
std::string Entry(const std::string& id, const std::string& summary) {
  // The summary is pasted in unescaped, so it must not need JSON escaping. The result is one
  // compact line, which differs from the indented form that a save writes;
  // SaveKeepsTheModeAndWritesThroughALink relies on that difference to prove that the file was
  // rewritten.
  return R"({"id":")" + id + R"(","hash":")" + id + std::string(52, '0') + R"(","summary":")" +
         summary + R"(","processed_at":"2025-03-04T17:05:09Z","is_expense":false})";
}

// The logged number counts the elements of the array, not the documents kept: two entries with one
// ID, or a null beside one entry, both log 2 and list 1. An entry of a wrong type rejects the
// whole index, so the valid entry before it is not listed either and nothing is logged.
TEST_F(CatalogueTest, LoadEdgeCases) {
  const std::string a = std::string(12, 'a'), b = std::string(12, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> index;  // nothing: no index file
    std::vector<std::string> logs;
    std::set<std::string> ids;
  } cases[] = {
      {"no index file", std::nullopt, {}, {}},
      {"empty array", "[]", {"Loaded 0 documents from index"}, {}},
      {"null", "null", {"Loaded 0 documents from index"}, {}},
      {"null with white space", " null\n", {"Loaded 0 documents from index"}, {}},
      {"two documents",
       "[" + Entry(a, "x") + "," + Entry(b, "y") + "]",
       {"Loaded 2 documents from index"},
       {a, b}},
      {"shared ID counted twice",
       "[" + Entry(a, "x") + "," + Entry(a, "y") + "]",
       {"Loaded 2 documents from index"},
       {a}},
      {"null element skipped",
       "[null," + Entry(a, "x") + "]",
       {"Loaded 2 documents from index"},
       {a}},
      {"keys of any case, unknown keys",
       R"([{"ID":"cccccccccccc","Summary":"s","extra":[1],)"
       R"("PROCESSED_AT":"2025-03-04T17:05:09Z"}])",
       {"Loaded 1 documents from index"},
       {"cccccccccccc"}},
      {"number for amount",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","amount":12.5}])",
       {},
       {}},
      {"text for is_expense",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","is_expense":"true"}])",
       {},
       {}},
      {"processed_at not RFC 3339",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","processed_at":"2025-03-04 17:05:09"}])",
       {},
       {}},
      {"processed_at a number", R"([{"id":"bbbbbbbbbbbb","processed_at":1741100000}])", {}, {}},
      {"tags",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","tags":["t","u"],"note":"n"}])",
       {"Loaded 2 documents from index"},
       {a, b}},
      {"text for tags", "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","tags":"t"}])", {}, {}},
      {"a number among tags",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","tags":["t",1]}])",
       {},
       {}},
      {"an array for the note",
       "[" + Entry(a, "x") + R"(,{"id":"bbbbbbbbbbbb","note":[]}])",
       {},
       {}},
      {"element not an object", "[" + Entry(a, "x") + ",7]", {}, {}},
      {"object instead of array", Entry(a, "x"), {}, {}},
      {"not JSON", "[{\"id\":", {}, {}},
      {"empty file", "", {}, {}},
      {"trailing data", "[]x", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the index of the case before. Without this the case that has no index file would
    // load the previous one.
    fs::remove_all(indexDir(), ec);
    if (c.index) WriteIndex(*c.index);
    // Made for each case and before Open, so that it holds the lines of this load and none from
    // earlier cases.
    LogCapture caseLogs;
    auto proc = Open();
    EXPECT_EQ(caseLogs.messages(), c.logs);
    EXPECT_EQ(IdsOf(proc->ListDocuments()), c.ids);
  }
}

// The summary shows which entry won, and the list size shows that the earlier one was replaced
// rather than kept beside it.
TEST_F(CatalogueTest, LaterEntryWithTheSameIdReplacesTheEarlier) {
  const std::string a = std::string(12, 'a');
  WriteIndex("[" + Entry(a, "first") + "," + Entry(a, "second") + "]");
  auto proc = Open();
  ASSERT_NE(proc->GetDocument(a), nullptr);
  EXPECT_EQ(proc->GetDocument(a)->Summary, "second");
  EXPECT_EQ(proc->ListDocuments().size(), 1u);
}

// The text of each time must survive loading and saving unchanged: no fraction, or one of one to
// nine digits, offsets with odd minutes, and years from 0000 to 9999. A time held only as an
// instant would lose its offset and fail here.
TEST_F(CatalogueTest, LoadedDocumentIsWrittenBackByteForByte) {
  for (const char* time : {"2025-03-04T17:05:09.48213+01:00", "2025-03-04T17:05:09Z",
                           "2024-12-31T23:59:59.123456789-09:30", "2025-06-01T00:00:00.1+05:45",
                           "2300-01-01T00:00:00Z", "0000-01-01T00:00:00.000000001+23:59",
                           "9999-12-31T23:59:59-23:59"}) {
    SCOPED_TRACE(time);
    Document d = MakeDoc('a');
    d.ProcessedAt = Time(time);
    // Mixes what the JSON writer has to treat with care: quotes, markup characters, the line
    // separator U+2028, a control character and plain multi-byte letters. The line break in the
    // note below adds one more escape.
    d.Summary = "Quittung für Ærø: <b> & \"c\" \u2028 ünï/cödé \x01";
    d.Tags = {"Steuer 2025", "für Ærø \"x\""};
    d.Note = "Bezahlt bar.\nNachweis: <ja>";
    const std::string text = IndexJson({Ref(d)});
    WriteIndex(text);
    auto proc = Open();
    ASSERT_TRUE(proc->saveIndex());
    EXPECT_EQ(ReadTestFile(indexFile()), text);
  }
}

// Keys that repeat count in order, and bad text loads as U+FFFD, which is
// written back as its own bytes.
TEST_F(CatalogueTest, RepeatedKeysAndBadTextLoadByTheSameRules) {
  const std::string a = std::string(12, 'a');
  // An object left open after its ID. Each case's members follow directly, and the processed_at
  // key added in the loop closes it, so the members start with a key and end without a comma.
  const std::string head = R"({"id":")" + a + R"(",)";
  struct Case {
    const char* name;
    std::string members;
    // A pointer to a member lets one table check a different field in each case.
    std::string Document::*field;
    std::string expected;
  } cases[] = {
      {"one key three times", R"("vendor":"1","Vendor":"2","vendor":"3")", &Document::Vendor, "3"},
      {"the same key, then null", R"("category":"a","category":null)", &Document::Category, "a"},
      {"exact key first, then another case", R"("Summary":"s1","summary":"s2","SUMMARY":"s3")",
       &Document::Summary, "s3"},
      {"invalid UTF-8",
       "\"summary\":\"x\xff"
       "y\xc3\"",
       &Document::Summary, "x\ufffdy\ufffd"},
      {"lone surrogate", R"("full_text":"cut \ud83d here")", &Document::FullText,
       "cut \ufffd here"},
      {"lone surrogate in a key", R"("\udc00vendor":"x","vendor":"v")", &Document::Vendor, "v"},
  };
  // The cases fix these rules: a later key wins whatever its case, even over an exact match; a
  // null leaves the earlier value, so category stays "a"; and a key with a lone surrogate before
  // "vendor" does not count as vendor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIndex("[" + head + c.members + R"(,"processed_at":"2025-03-04T17:05:09Z"}])");
    auto proc = Open();
    ASSERT_NE(proc->GetDocument(a), nullptr);
    EXPECT_EQ((*proc->GetDocument(a)).*c.field, c.expected);

    ASSERT_TRUE(proc->saveIndex());
    const std::string saved = ReadTestFile(indexFile());
    EXPECT_EQ(saved, IndexJson(proc->ListDocuments()));
    // The replacement character must be written as its UTF-8 bytes and not as an escape, and the
    // check below makes sure that the raw bad byte did not pass through.
    EXPECT_EQ(saved.find("\\ufffd"), std::string::npos);
    EXPECT_EQ(saved.find("\xff"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Saving the index.

TEST_F(CatalogueTest, SaveWritesTheIndexFormWithMode0644) {
  // Fixes the mask, so that the expected 0644 does not depend on the environment the tests run in.
  Umask mask(022);
  const std::string a = std::string(12, 'a'), b = std::string(12, 'b');
  fs::create_directories(indexDir());
  auto proc = Open();
  // A first save where no index file exists yet. The second save, further down, has a file to
  // replace.
  ASSERT_TRUE(proc->saveIndex());
  WriteIndex("[" + Entry(a, "x") + "," + Entry(b, "y") + "]");
  proc = Open();

  ASSERT_TRUE(proc->saveIndex());
  EXPECT_EQ(ReadTestFile(indexFile()), IndexJson(proc->ListDocuments()));
  EXPECT_EQ(ModeOf(indexFile()), 0644u);
  // The directory holds the index and nothing else, so a save leaves no temporary file behind.
  EXPECT_EQ(FilesIn(indexDir()), std::vector<std::string>{"master.json"});
}

// The index is the user's file: its mode and a symbolic link to it stay.
TEST_F(CatalogueTest, SaveKeepsTheModeAndWritesThroughALink) {
  // With this mask a newly created file could not have 0666, only 0644. The second case thus shows
  // that a save restores the mode itself and does not lean on the mode at creation.
  Umask mask(022);
  const std::string a = std::string(12, 'a');
  struct Case {
    const char* name;
    mode_t mode;
    const char* link;  // the link's text, nullptr for a plain file
  } cases[] = {
      {"mode 0600", 0600, nullptr},
      {"mode 0666 despite the umask", 0666, nullptr},
      {"relative link", 0640, "../elsewhere/real.json"},
      {"link to a link", 0600, "chain.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root / "documents", ec);
    fs::create_directories(indexDir());
    fs::create_directories(base() + "/elsewhere");
    const std::string real = base() + "/elsewhere/real.json";
    // The file that really holds the index: the index path itself in the plain cases, the file in
    // the other directory when links lead there.
    std::string target = indexFile();
    if (c.link) {
      target = real;
      // Here the index path links to chain.json beside it, which links on to the real file.
      // Relative link texts count from the directory the link is in, hence the step up out of the
      // index directory.
      if (std::string_view(c.link) == "chain.json") {
        fs::create_symlink("../elsewhere/real.json", indexDir() + "/chain.json");
      }
      fs::create_symlink(c.link, indexFile());
    }
    WriteTestFile(target, "[" + Entry(a, "x") + "]");
    // Set by chmod after writing, because the mode given at creation is cut down by the umask.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    auto proc = Open();
    ASSERT_EQ(proc->ListDocuments().size(), 1u);

    ASSERT_TRUE(proc->saveIndex());
    EXPECT_EQ(ReadTestFile(target), IndexJson(proc->ListDocuments()));
    // The file was written as one compact line, so this fails if the save reported success without
    // writing through to the target.
    EXPECT_NE(ReadTestFile(target), "[" + Entry(a, "x") + "]");
    EXPECT_EQ(ModeOf(target), c.mode);
    EXPECT_EQ(fs::is_symlink(indexFile()), c.link != nullptr);
    if (c.link) {
      // read_symlink gives the text of the first link only, so the chain case expects "chain.json"
      // and not the path of the real file.
      EXPECT_EQ(fs::read_symlink(indexFile()).string(), c.link);
      // The real file's directory must stay free of leftovers too, not only the index directory.
      EXPECT_EQ(FilesIn(base() + "/elsewhere"), std::vector<std::string>{"real.json"});
    }
  }
}

// Only the base directory exists. The save has to make the index directory, and it writes an empty
// catalogue as "[]" rather than skipping it.
TEST_F(CatalogueTest, SaveCreatesAMissingIndexDirectory) {
  Umask mask(022);
  fs::create_directories(base());
  auto proc = Open();
  ASSERT_TRUE(proc->saveIndex());
  EXPECT_EQ(ModeOf(indexDir()), 0755u);
  EXPECT_EQ(ReadTestFile(indexFile()), "[]");
}

TEST_F(CatalogueTest, SaveReportsAnIndexThatCannotBeWritten) {
  // A plain file takes the directory's path, so the directory cannot be made. Opening still gives
  // a processor; it is the save that reports the error, with the failing step and the path in its
  // text.
  WriteTestFile(indexDir(), "a file where the directory belongs");
  auto proc = Open();
  auto status = proc->saveIndex();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "mkdir " + indexDir() + ": not a directory");
}

TEST_F(CatalogueTest, UnreadableIndexIsMovedAsideOnTheFirstSave) {
  struct Case {
    const char* name;
    std::string index;
  } cases[] = {
      {"not JSON", "[{\"id\": \"aaaa"},
      {"empty file", ""},
      {"wrong-typed entry", "[" + Entry("aaaaaaaaaaaa", "x") + R"(,{"amount":5}])"},
      {"bad time", R"([{"id":"aaaaaaaaaaaa","processed_at":"yesterday"}])"},
      {"not an array", R"({"id":"aaaaaaaaaaaa"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(indexDir(), ec);
    WriteIndex(c.index);
    LogCapture caseLogs;
    auto proc = Open();
    // Loading says nothing about the unreadable file. The one message comes with the save that
    // moves it.
    EXPECT_TRUE(caseLogs.messages().empty());

    ASSERT_TRUE(proc->saveIndex());
    // The new index is empty even in the case that had one valid entry before the wrong-typed one,
    // as a failed load keeps no documents.
    EXPECT_EQ(ReadTestFile(indexFile()), "[]");
    const auto files = FilesIn(indexDir());
    ASSERT_EQ(files.size(), 2u);
    // The name of the moved file is not fixed by the test: of the two files, it is the one that is
    // not master.json.
    const std::string aside = indexDir() + "/" + (files[0] == "master.json" ? files[1] : files[0]);
    // The old content must be kept byte for byte, for that file is now the only copy of what could
    // not be loaded.
    EXPECT_EQ(ReadTestFile(aside), c.index);
    EXPECT_EQ(caseLogs.messages(),
              std::vector<std::string>{"Moved unreadable index file aside to " + aside});

    // Only once: the index written then is the service's own.
    ASSERT_TRUE(proc->saveIndex());
    EXPECT_EQ(FilesIn(indexDir()).size(), 2u);
    EXPECT_EQ(caseLogs.messages().size(), 1u);
  }
}

// The counterpart of the test before: null and a list with only a null hold no documents, yet they
// count as readable. A save replaces them in place, and no second file appears.
TEST_F(CatalogueTest, ReadableIndexIsReplacedWithoutSettingItAside) {
  for (const char* index : {"[]", "null", "[null]"}) {
    SCOPED_TRACE(index);
    WriteIndex(index);
    LogCapture caseLogs;
    auto proc = Open();
    ASSERT_TRUE(proc->saveIndex());
    EXPECT_EQ(FilesIn(indexDir()), std::vector<std::string>{"master.json"});
    EXPECT_EQ(ReadTestFile(indexFile()), "[]");
    EXPECT_EQ(caseLogs.messages().size(), 1u);  // only the "Loaded" line
  }
}

TEST_F(CatalogueTest, ConcurrentSavesLeaveOneCompleteIndex) {
  std::string index = "[";
  for (char c = 'a'; c <= 'f'; ++c) index += (c == 'a' ? "" : ",") + Entry(std::string(12, c), "s");
  WriteIndex(index + "]");
  auto proc = Open();

  std::vector<std::thread> savers;
  // Sixteen threads with 20 saves each make 320 overlapping saves. If they shared a temporary file
  // or wrote in place, a save could fail, a stray file could remain or the final text could be
  // mixed.
  for (int i = 0; i < 16; ++i) {
    savers.emplace_back([&] {
      for (int n = 0; n < 20; ++n) EXPECT_TRUE(proc->saveIndex());
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(FilesIn(indexDir()), std::vector<std::string>{"master.json"});
  EXPECT_EQ(ReadTestFile(indexFile()), IndexJson(proc->ListDocuments()));
}

// Documents archived by overlapping pipeline runs, and saves beside them,
// while a reader keeps reading the index: every version it sees is complete,
// and none holds fewer documents than one seen before it.
TEST_F(CatalogueTest, IndexNeverGoesBackToAnOlderCatalogue) {
  // The number of files and of pipeline runs, one thread for each file, and so the number of
  // documents the last index must hold.
  constexpr int kFiles = 16;
  testing::FakeAnalysisServer fake;
  // The delay is the request size modulo 7, times 3, so between 0 and 18 ms. A body of 100 bytes
  // waits 6 ms, since 100 % 7 is 2.
  fake.SetHandler([](const testing::RecordedRequest& request) {
    // Varying delays, so that the runs finish in a mixed order.
    std::this_thread::sleep_for(std::chrono::milliseconds(request.body.size() % 7 * 3));
    return testing::FakeAnalysisServer::DefaultReply();
  });
  std::unique_ptr<Processor> proc = OpenProcessor(base(), fake.url());
  std::vector<std::string> paths;
  // File i ends in i letters x, so no two files have the same content and 16 files can become 16
  // documents.
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(base() + "/inbox/" + std::to_string(i) + ".pdf");
    WriteTestFile(paths.back(), "%PDF content " + std::string(static_cast<size_t>(i), 'x'));
  }

  std::atomic<bool> done{false};
  // Only the reader thread adds to this list, and the test looks at it after joining that thread,
  // so it needs no lock.
  std::vector<std::string> problems;
  std::thread reader([&] {
    size_t seen = 0;
    while (!done) {
      std::error_code ec;
      // Until the first save has finished there may be no index file, which is not a problem; the
      // reader simply tries again.
      if (!fs::exists(indexFile(), ec)) continue;
      // Each round reads the file afresh. An index written in place could be caught half done here
      // and would not parse.
      auto parsed = ParseJson(ReadTestFile(indexFile()));
      if (!parsed || parsed->kind != JsonNode::Kind::Array) {
        problems.push_back("index does not parse");
        return;
      }
      const size_t count = parsed->elements.size();
      // Equal counts are fine, as many saves add nothing. A smaller count means that a save of an
      // older state landed after a newer one.
      if (count < seen) {
        problems.push_back(std::to_string(count) + " documents after " + std::to_string(seen));
        return;
      }
      seen = count;
    }
  });
  // Saves of the catalogue as it stands go on beside the runs' commits.
  std::thread saver([&] {
    while (!done) EXPECT_TRUE(proc->saveIndex());
  });
  std::vector<std::thread> runs;
  for (const std::string& path : paths) {
    // The path is copied into the thread's function, while the processor is shared by reference
    // and outlives the threads because they are joined below.
    runs.emplace_back([&proc, path] { EXPECT_TRUE(proc->ProcessFile(path)) << path; });
  }
  // The order matters: the runs are joined first, so the reader and the saver are active for their
  // whole length. Then the flag is set, without which both loops would go on and their joins would
  // never return.
  for (auto& t : runs) t.join();
  done = true;
  reader.join();
  saver.join();

  EXPECT_EQ(problems, std::vector<std::string>{});
  // A last save holds every document, and the journal is cut to nothing.
  ASSERT_TRUE(proc->saveIndex());
  EXPECT_EQ(FilesIn(indexDir()), (std::vector<std::string>{"journal", "master.json"}));
  // The journal file itself stays after the save; only its content is gone.
  EXPECT_EQ(ReadTestFile(indexDir() + "/journal"), "");
  auto final = ParseJson(ReadTestFile(indexFile()));
  ASSERT_TRUE(final && final->kind == JsonNode::Kind::Array);
  EXPECT_EQ(final->elements.size(), static_cast<size_t>(kFiles));
}

// ---------------------------------------------------------------------------
// Reading the catalogue.

TEST_F(CatalogueTest, GetDocumentNeedsTheExactId) {
  const std::string a = std::string(12, 'a');
  WriteIndex("[" + Entry(a, "x") + "]");
  auto proc = Open();
  // ASSERT, because the next line follows the pointer.
  ASSERT_NE(proc->GetDocument(a), nullptr);
  EXPECT_EQ(proc->GetDocument(a)->Summary, "x");
  // The same shared document every time, not a copy.
  EXPECT_EQ(proc->GetDocument(a), proc->ListDocuments().at(0));
  // The same letters in upper case, a shorter and a longer ID, and the empty string: neither a
  // prefix nor another case of an ID finds the document.
  for (const std::string id : {"AAAAAAAAAAAA", "aaaaaaaaaaa", "aaaaaaaaaaaaa", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(proc->GetDocument(id), nullptr);
  }
}

TEST_F(CatalogueTest, EmptyCatalogueListsNothingAndFindsNothing) {
  auto proc = Open();
  EXPECT_TRUE(proc->ListDocuments().empty());
  // With no documents, even the empty query gives an absent result, although it matches every
  // document of a filled catalogue. Absent, not an empty list, is how Search says that nothing was
  // found.
  EXPECT_EQ(proc->Search(""), std::nullopt);
  EXPECT_EQ(proc->Search("invoice"), std::nullopt);
}

// ---------------------------------------------------------------------------
// The service's processor from the environment.

// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to the empty string; the key
  // cases below need both.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string at once, since the pointer from getenv may no longer
    // be valid after setenv or unsetenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone in reverse, so that a variable set twice gets back its first value: after 1 is
    // changed to 2 and then to 3, the saved list is 1, 2, and restoring 2 and then 1 ends at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The base directory is HOME and "documents" joined by exactly one slash: a trailing slash is not
// doubled, "/" gives "/documents", and an empty HOME gives the relative path "documents". An empty
// key is treated like a missing one, with a warning and the placeholder, and reading still
// succeeds.
TEST(CatalogueNewTest, DataRootAndKeyFromTheEnvironment) {
  TempDir home;
  struct Case {
    const char* name;
    std::string home;
    const char* key;
    std::string baseDir;
    bool warns;
  } cases[] = {
      {"home and key", home.path(), "secret", home.path() + "/documents", false},
      {"home with trailing slash", home.path() + "/", "secret", home.path() + "/documents", false},
      {"no key", home.path(), nullptr, home.path() + "/documents", true},
      {"empty key", home.path(), "", home.path() + "/documents", true},
      {"empty home", "", "secret", "documents", false},
      {"root as home", "/", "secret", "/documents", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so the real environment is back before the next case starts.
    ScopedEnv env;
    env.Set("HOME", c.home.c_str());
    env.Set("FIREWORKS_API_KEY", c.key);
    LogCapture logs;
    const Result<Config> read = ReadConfigFromEnvironment();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->baseDir, c.baseDir);
    // The pointer is tested before the character it points to, because the case without a key
    // holds a null.
    EXPECT_EQ(read->model.apiKey, c.key && *c.key ? c.key : "MISSING_CREDENTIALS");
    const std::vector<std::string> expected =
        c.warns ? std::vector<std::string>{"WARNING: FIREWORKS_API_KEY not set, using placeholder"}
                : std::vector<std::string>{};
    EXPECT_EQ(logs.messages(), expected);
  }
  // Reading creates no directories.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// ---------------------------------------------------------------------------
// Search.

class SearchTest : public CatalogueTest {
 protected:
  // Each document carries one word that occurs in one field only.
  void SetUp() override {
    Document a = Bare('a');
    a.Category = "invoice";
    a.Summary = "ÉLECTRICITÉ de France, janvier";
    a.FullText = "ΣΟΦΊΑ ΚΑΙ ΓΝΏΣΗ";
    a.Vendor = "EDF";
    // The filename, the amount and the date get words found nowhere else, so that a query for them
    // shows that these fields are not searched.
    a.Filename = "filenameword.pdf";
    a.Amount = "987.65";
    a.Date = "2031-07-08";

    Document b = Bare('b');
    b.Category = "receipt";
    b.Summary = "summaryword";
    b.FullText = "ПРИВЕТ İstanbul \xf0\x90\x90\x80 (Deseret)";
    b.Vendor = "Straße Café";

    Document c = Bare('c');
    c.Category = "CategoryWord";
    c.FullText = "FullTextWord";
    c.Vendor = "VendorWord";
    // Holds the word twice, and document a has it as vendor, so a search for it must give both
    // documents and list this one once.
    c.Summary = "EDF mentioned, EDF again";

    // The documents go through the index file, so the searches run on what a load produces and not
    // on objects built in memory.
    WriteIndex(IndexJson({Ref(a), Ref(b), Ref(c)}));
    proc = Open();
  }

  // A document with nothing searchable but what the test sets.
  static Document Bare(char c) {
    Document d;
    d.ID = std::string(12, c);
    d.Hash = d.ID + std::string(52, '0');
    // Both paths hold the same odd word, and the test expects no match for it. The ID, the zeros
    // of the hash and the processing time are queried in the same way.
    d.PDFPath = "/data/store/pathword.pdf";
    d.RecordPath = "/data/records/pathword.md";
    d.ProcessedAt = Time("2025-03-04T17:05:09Z");
    return d;
  }

  std::unique_ptr<Processor> proc;
};

TEST_F(SearchTest, MatchesAfterSimpleLowerCasing) {
  const std::string a = std::string(12, 'a'), b = std::string(12, 'b'), c = std::string(12, 'c');
  struct Case {
    const char* query;
    std::optional<std::set<std::string>> ids;  // nothing: absent result
  } cases[] = {
      {"INVOICE", std::set{a}},
      {"électricité", std::set{a}},
      {"ÉLECTRICITÉ", std::set{a}},
      {"éLeCtRiCiTé DE", std::set{a}},
      {"σοφία και", std::set{a}},  // Greek capitals, with accent
      {"γνώση", std::set{a}},
      {"привет", std::set{b}},
      {"ISTANBUL", std::set{b}},          // İ lower-cases to plain i
      {"\xf0\x90\x90\xa8", std::set{b}},  // outside the BMP: U+10400 to U+10428
      {"STRAßE", std::set{b}},
      {"\xe1\xba\x9e", std::set{b}},  // capital sharp s to ß
      {"strasse", std::nullopt},      // no full case folding
      {"CAFÉ", std::set{b}},
      {"summaryword", std::set{b}},
      {"fulltextword", std::set{c}},
      {"categoryword", std::set{c}},
      {"VENDORWORD", std::set{c}},
      {"edf", std::set{a, c}},  // c matches in two fields, listed once
      {"", std::set{a, b, c}},
      {"filenameword", std::nullopt},
      {"987.65", std::nullopt},
      {"2031-07-08", std::nullopt},
      {"aaaaaaaaaaaa", std::nullopt},
      {"0000000000", std::nullopt},
      {"pathword", std::nullopt},
      {"2025-03-04", std::nullopt},
      {"no such text", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.query);
    auto results = proc->Search(test.query);
    if (!test.ids) {
      EXPECT_EQ(results, std::nullopt);
      continue;
    }
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(IdsOf(*results), *test.ids);
    // The set comparison above cannot see a document listed twice; the size can.
    EXPECT_EQ(results->size(), test.ids->size());
  }
}

// Over a mixed corpus, search finds exactly what a plain scan of the
// lower-cased fields finds.
TEST_F(SearchTest, FindsWhatAPlainScanOfLowerCasedTextFinds) {
  // Some pieces change their length in bytes when lower-cased: İ goes from two bytes to one, and
  // capital sharp s from three to two. Positions in the lowered text then differ from those in the
  // original. Others are single bytes that are not valid UTF-8, or hold a tab, a line break or
  // markup.
  const std::vector<std::string> pieces = {"invoice",
                                           "INVOICE",
                                           "InVoIcE",
                                           "Straße",
                                           "STRASSE",
                                           "ß",
                                           "\u1e9e",
                                           "İstanbul",
                                           "istanbul",
                                           "ISTANBUL",
                                           "\u0130",
                                           "Σοφία",
                                           "ΣΟΦΊΑ",
                                           "σοφία",
                                           "ς",
                                           "Müller",
                                           "MÜLLER",
                                           "\u212a",
                                           "k",
                                           "K",
                                           "\xff",
                                           "\xc3",
                                           "x\ty",
                                           "a\nb",
                                           "€",
                                           "\u01c4",
                                           "\u01c5",
                                           "\u01c6",
                                           "\ufb00",
                                           "\xf0\x90\x90\x80",
                                           "Total: 12,50",
                                           "<b>&amp;</b>",
                                           "0123456789abcdef"};
  // A fixed seed: mt19937 gives the same sequence everywhere, so a failing query comes up again on
  // the next run.
  std::mt19937 rng(7);
  // Joins 0 to `most` random pieces, each followed by a space, so a field can also come out empty.
  auto text = [&](size_t most) {
    std::string t;
    for (size_t n = rng() % (most + 1); n > 0; --n) t += pieces[rng() % pieces.size()] + " ";
    return t;
  };
  std::vector<DocumentRef> corpus;
  for (int i = 0; i < 300; ++i) {
    Document d = Bare(static_cast<char>('a' + i % 26));
    // Twelve digits, different for each i. The letter IDs from Bare would repeat after 26
    // documents, and later entries would replace earlier ones on loading.
    d.ID = std::to_string(100000000000 + i);
    d.Hash = d.ID + std::string(52, '0');
    d.Summary = text(4), d.FullText = text(40), d.Category = text(2), d.Vendor = text(2);
    // Filled from the same pieces as the searched fields, so a search that looked here would find
    // documents that the plain scan does not.
    d.Filename = text(2), d.Amount = text(1);
    corpus.push_back(Ref(std::move(d)));
  }
  WriteIndex(IndexJson(corpus));
  auto loadedProc = Open();
  // The expected results are worked out from the loaded documents and not from the corpus, because
  // pieces with bad bytes may read differently after the trip through the index file.
  const std::vector<DocumentRef> loaded = loadedProc->ListDocuments();
  ASSERT_EQ(loaded.size(), corpus.size());

  std::vector<std::string> queries = pieces;
  queries.push_back("");
  // Two pieces with the space between them, which match only where a field has them side by side.
  for (const std::string& a : pieces) queries.push_back(a + " " + pieces[rng() % pieces.size()]);
  for (int i = 0; i < 400; ++i) {
    // A piece of a field, cut anywhere (inside a character too), in mixed case.
    const Document& d = *loaded[rng() % loaded.size()];
    const std::string& field = i % 2 ? d.FullText : d.Summary;
    // An empty field has no place to cut, and the remainder by its size below would divide by
    // zero.
    if (field.empty()) continue;
    const size_t start = rng() % field.size();
    // Takes 1 to 12 bytes from the start position; substr stops at the end of the field when fewer
    // are left.
    std::string q = field.substr(start, 1 + rng() % 12);
    for (char& c : q) {
      // Turns about half of the ASCII small letters into capitals, for example 'a' (97) into 'A'
      // (65). The range check leaves the bytes of multi-byte characters alone.
      if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    queries.push_back(q);
  }
  for (const std::string& q : queries) {
    SCOPED_TRACE(::testing::PrintToString(q));
    // The needle is lowered by the same function as the fields. For the empty query it is empty
    // and is found at position 0 of any field, so every document is expected.
    const std::string needle = ToLowerSimple(q);
    std::set<std::string> expected;
    for (const DocumentRef& d : loaded) {
      for (const std::string* field : {&d->Summary, &d->FullText, &d->Category, &d->Vendor}) {
        if (ToLowerSimple(*field).find(needle) != std::string::npos) expected.insert(d->ID);
      }
    }
    auto found = loadedProc->Search(q);
    if (expected.empty()) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(IdsOf(*found), expected);
      EXPECT_EQ(found->size(), expected.size());
    }
  }
}

TEST_F(SearchTest, ResultsAreTheCataloguesOwnDocuments) {
  auto results = proc->Search("invoice");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  // Compares the shared pointers and not the contents, so a search that returned copies would
  // fail.
  EXPECT_EQ(results->front(), proc->GetDocument(std::string(12, 'a')));
}

}  // namespace
}  // namespace tessaly::processor
