// The index journal: its lines, reading them back with damage, and the
// catalogue's commits, loads and rewrites through it.
#include "processor/index_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/catalogue.h"
#include "processor/processor.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// The ID is one letter twelve times over and the hash is that ID filled up with zeros to 64
// characters, so a test can write the expected IDs down by hand. FullText carries a line feed and
// quotation marks, which the journal has to escape: a raw line feed would break one record into
// two lines.
DocumentRef Doc(char c, std::string summary = "a summary") {
  auto d = std::make_shared<Document>();
  d->ID = std::string(12, c);
  d->Hash = d->ID + std::string(52, '0');
  d->Filename = "scan.pdf";
  d->Category = "receipt";
  d->Summary = std::move(summary);
  d->FullText = "line one\nline \"two\"\n";
  d->ProcessedAt = Timestamp::Now();
  return d;
}

// Goes through IndexJournalLine itself, so the text has a true checksum and its closing line feed,
// and the damage tests start from lines that were whole.
std::string Line(uint64_t sequence, std::vector<DocumentRef> puts,
                 std::vector<std::string> removals = {}) {
  return IndexJournalLine({sequence, std::move(puts), std::move(removals)});
}

// A set, because the tests ask which documents are there and not in what order they come.
std::set<std::string> IdsOf(const std::vector<DocumentRef>& docs) {
  std::set<std::string> ids;
  for (const DocumentRef& doc : docs) ids.insert(doc->ID);
  return ids;
}

TEST(IndexJournalLineTest, OneLineWithItsChecksumThatReadsBackAsTheRecord) {
  const std::vector<DocumentRef> docs = {Doc('a'), Doc('b', "ünïcode\n<&>")};
  const std::string line = Line(7, docs, {"cccccccccccc"});
  ASSERT_EQ(line.back(), '\n');
  // Both documents have line feeds in their text, so this holds only if those are escaped. The one
  // raw line feed left is the end of the record, which lets a journal be split into lines before
  // anything is parsed.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(line.starts_with(R"({"sequence":"7","put":[{"id":"aaaaaaaaaaaa")")) << line;
  EXPECT_NE(line.find(R"(],"remove":["cccccccccccc"],"check":")"), std::string::npos) << line;

  // The decoder takes the line without its line feed, hence the length less one.
  auto record = DecodeIndexJournalLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->sequence, 7u);
  // The documents are held by pointer and the decoded ones are new objects, so the two sides are
  // compared as index JSON, by content.
  EXPECT_EQ(IndexJson(record->puts), IndexJson(docs));
  EXPECT_EQ(record->removals, std::vector<std::string>{"cccccccccccc"});
}

// Torn, garbled, doubled and reordered lines: a damaged last line is the
// change never acknowledged and is dropped; anything else that is wrong
// stops the reading at its line.
TEST(IndexJournalReadTest, DamagedLines) {
  const std::string l1 = Line(1, {Doc('a')});
  const std::string l2 = Line(2, {Doc('b')}, {"aaaaaaaaaaaa"});
  const std::string l3 = Line(3, {Doc('c')});
  // Flips the lowest bit of one byte. Byte 30 is the first letter of the put document's ID, so in
  // l3 the 'c' becomes a 'b': the line is still well-formed JSON of the same length, and the
  // checksum alone can tell that it changed.
  auto flipped = [](std::string line, size_t at) {
    line[at] ^= 0x01;
    return line;
  };
  // A line that repeats the sequence just before it is skipped and its number is noted in
  // repeated, so l1, l2, l2, l3 gives three records and {3}. A jump forward or a step back is an
  // error, but the first line may start at any sequence, as l2, l3 does.
  struct Case {
    const char* name;
    std::string text;
    size_t records;  // read when it succeeds
    std::string dropped;
    std::vector<size_t> repeated;
    std::string error;  // the failure, else empty
  } cases[] = {
      {"empty", "", 0, "", {}, ""},
      {"three lines", l1 + l2 + l3, 3, "", {}, ""},
      {"last line without its line feed",
       l1 + l2 + l3.substr(0, l3.size() - 1),
       2,
       "line 3 is torn",
       {},
       ""},
      {"last line cut in the middle", l1 + l2 + l3.substr(0, 40), 2, "line 3 is torn", {}, ""},
      {"last line garbled",
       l1 + l2 + flipped(l3, 30),
       2,
       "line 3: the checksum does not match",
       {},
       ""},
      {"last line zeros",
       l1 + l2 + std::string(20, '\0') + "\n",
       2,
       "line 3: the checksum does not match",
       {},
       ""},
      {"middle line garbled",
       l1 + flipped(l2, 30) + l3,
       0,
       "",
       {},
       "line 2: the checksum does not match"},
      {"middle line torn",
       l1 + l2.substr(0, 40) + "\n" + l3,
       0,
       "",
       {},
       "line 2: the checksum does not match"},
      {"empty line in the middle",
       l1 + "\n" + l2,
       0,
       "",
       {},
       "line 2: the checksum does not match"},
      {"line doubled", l1 + l2 + l2 + l3, 3, "", {3}, ""},
      {"last line doubled", l1 + l2 + l2, 2, "", {3}, ""},
      {"lines swapped", l1 + l3 + l2, 0, "", {}, "line 2: its sequence 3 does not follow 1"},
      {"an older line again at the end",
       l1 + l2 + l1,
       0,
       "",
       {},
       "line 3: its sequence 1 does not follow 2"},
      {"a line missing", l1 + l3, 0, "", {}, "line 2: its sequence 3 does not follow 1"},
      {"after a cut the sequence goes on", l2 + l3, 2, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = ReadIndexJournalText(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(reading);
      EXPECT_EQ(reading.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(reading) << reading.error().text();
    EXPECT_EQ(reading->records.size(), c.records);
    EXPECT_EQ(reading->droppedLast, c.dropped);
    // A dropped line is the third in each case that has one, so the good part is then l1 and l2. A
    // repeated line is not dropped and counts towards the good bytes.
    EXPECT_EQ(reading->repeatedLines, c.repeated);
    // What is read ends where the dropped line begins.
    EXPECT_EQ(reading->goodBytes, c.dropped.empty() ? c.text.size() : (l1 + l2).size());
  }
}

// Lines whose check holds but whose text is no record fail wherever they
// are: they are not the torn end of a write.
TEST(IndexJournalReadTest, ALineWithItsCheckThatIsNoRecordFails) {
  // The body comes without its closing brace; the check is a CRC-32 over exactly those bytes, as
  // eight hex digits padded with zeros, and the brace follows it. With a matching check the reader
  // gets past the checksum and has to judge the content itself.
  auto checked = [](const std::string& body) {
    boost::crc_32_type crc;
    crc.process_bytes(body.data(), body.size());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", crc.checksum());
    return body + ",\"check\":\"" + hex + "\"}\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"sequence not a number", R"({"sequence":"x","put":[],"remove":[])",
       "line 1: the sequence \"x\" is no positive whole number"},
      {"no sequence", R"({"put":[],"remove":[])",
       "line 1: the sequence \"\" is no positive whole number"},
      {"put not an array", R"({"sequence":"1","put":{},"remove":[])",
       "line 1: not a journal record: put is not an array"},
      {"a removal not a text", R"({"sequence":"1","put":[],"remove":[1])",
       "line 1: not a journal record: an ID removed is not a text"},
      {"a document without ID", R"({"sequence":"1","put":[{"summary":"s"}],"remove":[])",
       "line 1: not a journal record: a document put has no ID"},
      {"not JSON", R"({"sequence":"1",)", "line 1: not a JSON record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one line is also the last line, where a wrong checksum would merely have it dropped. A
    // right checksum over bad content has to fail the reading even here.
    auto reading = ReadIndexJournalText(checked(c.body));
    ASSERT_FALSE(reading);
    // Compares the beginning only, since after "not a JSON record: " comes the JSON parser's own
    // wording.
    EXPECT_EQ(reading.error().text().substr(0, c.error.size()), c.error);
  }
}

// ---------------------------------------------------------------------------
// The catalogue through its journal.

class JournalCatalogueTest : public ::testing::Test {
 protected:
  std::string base() const { return root / "documents"; }
  std::string index() const { return base() + "/index/master.json"; }
  std::string journal() const { return base() + "/index/journal"; }
  // Without other settings the catalogue gets kNever, so the index file changes only when a test
  // calls Save and the journal's lines can be counted.
  std::unique_ptr<Catalogue> Open(RewriteSettings rewrites = kNever) {
    return std::make_unique<Catalogue>(
        index(), [] {}, DateOrder::kDayMonthYear, rewrites);
  }
  // An hour for both waits, far longer than a test runs, so the rewriting thread does not come due
  // in the middle of one.
  static constexpr RewriteSettings kNever{std::chrono::hours(1), std::chrono::hours(1)};

  TempDir root;
  LogCapture logs;
};

TEST_F(JournalCatalogueTest, CommitsAppendOneLineEachAndLoadBack) {
  {
    // The block closes this catalogue before the next one is opened on the same files; the same
    // pattern is used in the tests below.
    auto catalogue = Open();
    ASSERT_TRUE(catalogue->Commit(Doc('a')));
    ASSERT_TRUE(catalogue->Commit(Doc('b')));
    ASSERT_TRUE(catalogue->Commit(Doc('a', "edited")));
    ASSERT_TRUE(catalogue->Remove("bbbbbbbbbbbb"));
    // A change counts as saved once its journal line is written; no rewrite of the index file is
    // needed for that.
    EXPECT_TRUE(catalogue->Saved(catalogue->Version()));
  }
  // Closing the catalogue does not write the index file either, so the load below has nothing but
  // the journal to go by.
  EXPECT_FALSE(fs::exists(index()));
  auto reading = ReadIndexJournal(journal());
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->records.size(), 4u);
  EXPECT_EQ(reading->records[3].removals, std::vector<std::string>{"bbbbbbbbbbbb"});

  auto loaded = Open();
  EXPECT_EQ(IdsOf(loaded->List()), std::set<std::string>{"aaaaaaaaaaaa"});
  // Records are applied in order, so the second put of the same ID replaces the first.
  EXPECT_EQ(loaded->Get("aaaaaaaaaaaa")->Summary, "edited");
  EXPECT_EQ(loaded->Loaded().index, IndexLoad::File::kMissing);
  EXPECT_EQ(loaded->Loaded().journalRecords, 4u);
}

TEST_F(JournalCatalogueTest, SeveralDocumentsCommittedAsOneLine) {
  {
    auto catalogue = Open();
    ASSERT_TRUE(catalogue->Commit(Doc('c')));
    ASSERT_TRUE(catalogue->CommitChange({Doc('a'), Doc('b')}, {"cccccccccccc"}));
  }
  auto reading = ReadIndexJournal(journal());
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->records.size(), 2u);
  EXPECT_EQ(IdsOf(reading->records[1].puts),
            (std::set<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
  EXPECT_EQ(reading->records[1].removals, std::vector<std::string>{"cccccccccccc"});
  // Cut off in the middle of that line, none of the change is there.
  std::string text = ReadTestFile(journal());
  // The last 30 bytes are the whole check with its line end, 21 bytes, and the tail of the
  // removals. The removal of "cccccccccccc" is lost together with the two puts, so that document
  // is still listed below.
  WriteTestFile(journal(), text.substr(0, text.size() - 30));
  auto loaded = Open();
  EXPECT_EQ(IdsOf(loaded->List()), std::set<std::string>{"cccccccccccc"});
}

TEST_F(JournalCatalogueTest, ATornLastLineIsDroppedAndTheNextLineTakesItsPlace) {
  {
    auto catalogue = Open();
    ASSERT_TRUE(catalogue->Commit(Doc('a')));
    ASSERT_TRUE(catalogue->Commit(Doc('b')));
  }
  const std::string whole = ReadTestFile(journal());
  // Takes away the line feed, the brace, the closing quote and two digits of the checksum, as if
  // the write had stopped just short of its end.
  WriteTestFile(journal(), whole.substr(0, whole.size() - 5));
  {
    LogCapture loading;
    auto catalogue = Open();
    EXPECT_EQ(IdsOf(catalogue->List()), std::set<std::string>{"aaaaaaaaaaaa"});
    const auto messages = loading.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Dropped the last line of the index journal, a change that was never "
                        "acknowledged: line 2 is torn"),
              messages.end());
    // This line has to begin where the torn one began. Appended after the fragment, it would make
    // one damaged line out of both, and the commit would be lost at the next load.
    ASSERT_TRUE(catalogue->Commit(Doc('c')));
  }
  // The torn line is gone, the new one follows the first whole.
  auto reading = ReadIndexJournal(journal());
  ASSERT_TRUE(reading) << reading.error().text();
  EXPECT_EQ(reading->droppedLast, "");
  ASSERT_EQ(reading->records.size(), 2u);
  // The torn change never took effect, so its sequence 2 is given out again.
  EXPECT_EQ(reading->records[1].sequence, 2u);
  EXPECT_EQ(IdsOf(Open()->List()), (std::set<std::string>{"aaaaaaaaaaaa", "cccccccccccc"}));
}

TEST_F(JournalCatalogueTest, ABadLineInTheMiddleStopsTheStartAndChangesNothing) {
  {
    auto catalogue = Open();
    for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(catalogue->Commit(Doc(c)));
  }
  std::string text = ReadTestFile(journal());
  // Twenty bytes past the first line feed is inside the second line, with a whole third line after
  // it, so this cannot pass for a write that was cut off.
  text[text.find('\n') + 20] ^= 0x01;
  WriteTestFile(journal(), text);

  const std::string error =
      "failed to read the index journal: " + journal() + ": line 2: the checksum does not match";
  auto proc =
      Processor::Open({.baseDir = base(), .analyzer = std::make_shared<testing::FakeAnalyzer>()});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().text(), error);

  // A catalogue opened by itself is still constructed; the failure is kept in Loaded().journal,
  // and it is Processor::Open that turns the same failure into a refused start.
  auto catalogue = Open();
  ASSERT_FALSE(catalogue->Loaded().journal);
  EXPECT_EQ(catalogue->Loaded().journal.error().text(), error);
  // Every write is refused, so that nothing after the bad line is lost.
  EXPECT_FALSE(catalogue->Commit(Doc('d')));
  EXPECT_FALSE(catalogue->Save());
  // Closed before the files are compared, so that anything written on closing would show as well.
  catalogue.reset();
  EXPECT_EQ(ReadTestFile(journal()), text);
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(JournalCatalogueTest, ARewriteHoldsTheLinesAndCutsThem) {
  auto catalogue = Open();
  ASSERT_TRUE(catalogue->Commit(Doc('a')));
  ASSERT_TRUE(catalogue->Commit(Doc('b')));
  // Save writes the documents into the index file and then leaves the journal empty, since its
  // lines are no longer needed for a load.
  ASSERT_TRUE(catalogue->Save());
  EXPECT_EQ(ReadTestFile(journal()), "");
  auto written = DecodeIndex(ReadTestFile(index()));
  ASSERT_TRUE(written);
  std::set<std::string> ids;
  for (const Document& doc : written->docs) ids.insert(doc.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
  ASSERT_TRUE(catalogue->Remove("aaaaaaaaaaaa"));
  auto reading = ReadIndexJournal(journal());
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->records.size(), 1u);
  // Sequences 1 and 2 were cut away by the rewrite, yet the numbering goes on at 3 and does not
  // start again at 1.
  EXPECT_EQ(reading->records[0].sequence, 3u);
  catalogue.reset();
  // The index file still lists both documents; the removal comes from the journal line applied on
  // top of it.
  EXPECT_EQ(IdsOf(Open()->List()), std::set<std::string>{"bbbbbbbbbbbb"});
}

// The rewriting thread: after the changes rest, the index file holds them
// and the journal is empty.
TEST_F(JournalCatalogueTest, ChangesThatRestAreRewrittenIntoTheIndex) {
  // A rewrite is due after 20 ms without a change, or at the latest 200 ms after the first pending
  // one.
  auto catalogue = Open({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  ASSERT_TRUE(catalogue->Commit(Doc('a')));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for both signs, because the index file alone does not show that the journal has been
  // emptied. The deadline keeps a rewrite that never comes from hanging the test.
  while ((!fs::exists(index()) || ReadTestFile(journal()) != "") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadTestFile(journal()), "");
  EXPECT_NE(ReadTestFile(index()).find("aaaaaaaaaaaa"), std::string::npos);
}

TEST(NextRewriteTest, RestedOrLongestOrAfterAFailure) {
  using namespace std::chrono_literals;
  // The change waits one second of rest but no more than 30 seconds in all. A clock holds the
  // first pending change, the last change and the last failure, in that order.
  const RewriteSettings settings{1000ms, 30000ms};
  const RewriteClock::TimePoint t0{};
  struct Case {
    const char* name;
    RewriteClock clock;
    std::optional<RewriteClock::TimePoint> due;
  } cases[] = {
      {"nothing pending", {std::nullopt, t0 + 5s, std::nullopt}, std::nullopt},
      {"one change rests", {t0, t0, std::nullopt}, t0 + 1s},
      {"changes keep coming", {t0, t0 + 29500ms, std::nullopt}, t0 + 30s},
      {"the last change rests first", {t0, t0 + 10s, std::nullopt}, t0 + 11s},
      {"after a failure", {t0, t0, t0 + 2s}, t0 + 32s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier of first plus 30 s and last plus 1 s wins: with changes up to 29.5 s that is 30
    // s, not 30.5 s. After a failure at 2 s the full 30 s are waited from there, giving 32 s.
    EXPECT_EQ(NextRewrite(c.clock, settings), c.due);
  }
}

}  // namespace
}  // namespace tessaly::processor
