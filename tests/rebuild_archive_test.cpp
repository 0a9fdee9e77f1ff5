// The catalogue made again from the archive's files at a start that finds
// the index damaged: an archive of a few hundred documents made through the
// processor (uploads, edits, deletes, restores, expenses), then a table of
// damages to its index, each on a copy of the archive. After each, every
// document is back with the fields its files hold, the report says what
// came from where, the damaged file is kept aside, and the next start loads
// the rebuilt index as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/path.h"
#include "processor/index_journal.h"
#include "processor/processor.h"
#include "processor/rebuild.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnalyzer;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

constexpr int kPapers = 240;

// `text` with every `from` replaced by `to`.
std::string Rebased(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The fields of a document that its files hold, as text to compare: all of
// them, but the processed time to the second, and for a document that is no
// expense none of amount, vendor and date (the ledger keeps those of
// expenses alone). With `whole`, as the index holds it (tags, note,
// analysis too).
std::string FieldsOf(const Document& d, bool whole) {
  Timestamp processed = d.ProcessedAt;
  if (!whole) processed.subseconds = {};
  std::string text = d.ID + "|" + d.Hash + "|" + d.Filename + "|" + d.Category + "|" + d.Summary +
                     "|" + d.FullText + "|" + d.PDFPath + "|" + d.RecordPath + "|" +
                     FormatRFC3339Nano(processed) + "|" + (d.IsExpense ? "expense" : "-");
  if (d.IsExpense || whole) text += "|" + d.Amount + "|" + d.Vendor + "|" + d.Date;
  if (whole) {
    text += "|" + d.Analysis + "|" + d.Note;
    for (const std::string& tag : d.Tags) text += "|#" + tag;
  }
  return text;
}

std::map<std::string, std::string> FieldsById(const std::vector<DocumentRef>& docs, bool whole) {
  std::map<std::string, std::string> out;
  for (const DocumentRef& doc : docs) out[doc->ID] = FieldsOf(*doc, whole);
  return out;
}

// One archive for every case, made once.
class RebuildArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine = new TempDir;
    const std::string base = pristine->path();
    auto analyzer = std::make_unique<FakeAnalyzer>();
    analyzer->SetHandler([](const FakeAnalyzer::Call& call) -> Result<KimiResult> {
      const int n = std::stoi(call.data.substr(call.data.find('#') + 1));
      KimiResult r{.Category = std::vector<std::string>{"receipt", "letter", "Tax Return",
                                                        "invoice", "bank"}[n % 5],
                   .Summary = "Paper " + std::to_string(n) + (n % 7 == 0 ? ",\n\"quoted\"" : ""),
                   .FullText = "Text of paper " + std::to_string(n) + "\n\n## Summary\n\nline two"};
      if (n % 3 == 0) {
        r.IsExpense = true;
        r.Amount = "$" + std::to_string(n) + ".50";
        r.Vendor = n % 2 ? "Joe's Diner" : "=SUM(1)";
        r.Date = "2025-03-" + std::to_string(10 + n % 18);
      } else if (n % 3 == 1) {
        r.Date = "2024-01-02";  // no file holds the date of a paper that is no expense
      }
      return r;
    });
    auto opened = OpenProcessor(base, std::move(analyzer));
    ASSERT_NE(opened, nullptr);
    Processor& proc = *opened;
    for (int n = 0; n < kPapers; ++n) {
      const std::string path = base + "/inbox/paper-" + std::to_string(n) + ".pdf";
      WriteTestFile(path, "%PDF-1.4 paper #" + std::to_string(n) + "\n%%EOF\n");
      ASSERT_TRUE(proc.ProcessFile(path));
    }
    std::vector<DocumentRef> docs = proc.ListDocuments();
    std::sort(docs.begin(), docs.end(),
              [](const DocumentRef& a, const DocumentRef& b) { return a->Filename < b->Filename; });
    for (size_t i = 0; i < docs.size(); i += 9) {  // edits, some moving the record
      DocumentEdit edit{.category = i % 2 ? "moved" : docs[i]->Category, .vendor = "Edited"};
      if (i % 4 == 0) edit.isExpense = !docs[i]->IsExpense, edit.amount = "12,00 EUR";
      ASSERT_TRUE(proc.EditDocument(docs[i]->ID, edit));
    }
    for (size_t i = 4; i < docs.size(); i += 11) ASSERT_TRUE(proc.DeleteDocument(docs[i]->ID));
    for (size_t i = 4; i < docs.size(); i += 33) ASSERT_TRUE(proc.RestoreDocument(docs[i]->ID));
    ASSERT_TRUE(proc.saveIndex());
    catalogued = new std::vector<DocumentRef>(proc.ListDocuments());
    trashed = proc.ListTrash().size();
  }

  static void TearDownTestSuite() {
    delete catalogued;
    delete pristine;
  }

  // A copy of the archive, and the documents with their paths in it.
  void SetUp() override {
    fs::copy(pristine->path(), dir.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const DocumentRef& doc : *catalogued) {
      Document moved = *doc;
      moved.PDFPath = Rebased(moved.PDFPath, pristine->path(), dir.path());
      moved.RecordPath = Rebased(moved.RecordPath, pristine->path(), dir.path());
      docs.push_back(std::make_shared<Document>(std::move(moved)));
    }
  }

  // Journal lines of `records`, numbered from `first`.
  static std::string Lines(uint64_t first, std::vector<IndexJournalRecord> records) {
    std::string text;
    for (IndexJournalRecord& record : records) {
      record.sequence = first++;
      text += IndexJournalLine(record);
    }
    return text;
  }

  static TempDir* pristine;
  static std::vector<DocumentRef>* catalogued;  // as the archive's own index holds them
  static size_t trashed;
  TempDir dir;
  std::vector<DocumentRef> docs;  // with the paths of the copy
};

TempDir* RebuildArchiveTest::pristine = nullptr;
std::vector<DocumentRef>* RebuildArchiveTest::catalogued = nullptr;
size_t RebuildArchiveTest::trashed = 0;

TEST_F(RebuildArchiveTest, EveryDocumentComesBackWithTheFieldsItsFilesHold) {
  ASSERT_GT(docs.size(), 200u);
  ASSERT_GT(trashed, 10u);
  const std::string text = ReadTestFile(dir / "index/master.json");
  ASSERT_TRUE(!fs::exists(dir / "index/journal") || fs::file_size(dir / "index/journal") == 0);

  // Changes the journal holds beyond the index: one edit of fields no other
  // file keeps, and one document removed.
  Document edited = *docs[0];
  edited.Vendor = "Only in the journal";
  edited.Analysis = "builtin";
  edited.Note = "a note";
  const std::string removedId = docs[1]->ID;

  // Each damage is made to a copy of the archive under `base`, whose
  // documents, as its index held them, are `held`.
  using Apply = std::function<void(const std::string& base, const std::vector<DocumentRef>& held)>;
  struct Damage {
    std::string name;
    Apply apply;
    bool rebuilt = true;
    bool keptAside = true;
    bool withLateJournal = false;
  };
  auto index = [](const std::string& base) { return base + "/index/master.json"; };
  auto journal = [](const std::string& base) { return base + "/index/journal"; };
  const std::vector<Damage> damages = {
      {"empty", [&](const std::string& base, auto&) { WriteTestFile(index(base), ""); }},
      {"truncated", [&](const std::string& base,
                        auto&) { WriteTestFile(index(base), text.substr(0, text.size() / 2)); }},
      {"garbage", [&](const std::string& base,
                      auto&) { WriteTestFile(index(base), "\x89PNG garbage \x01\x02 {[}"); }},
      {"missing", [&](const std::string& base, auto&) { fs::remove(index(base)); }, true, false},
      {"missing, with a journal",
       [&](const std::string& base, const std::vector<DocumentRef>& held) {
         fs::remove(index(base));
         Document late = edited;
         late.PDFPath = held[0]->PDFPath, late.RecordPath = held[0]->RecordPath;
         WriteTestFile(journal(base), Lines(41, {{.puts = {std::make_shared<Document>(late)}},
                                                 {.removals = {removedId}}}));
       },
       true, false, true},
      {"journal only: every change since the first",
       [&](const std::string& base, const std::vector<DocumentRef>& held) {
         fs::remove(index(base));
         WriteTestFile(journal(base), Lines(1, {{.puts = held}}));
       },
       false, false},
  };

  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    std::vector<DocumentRef> held, expected;
    for (const DocumentRef& doc : docs) {
      Document moved = *doc;
      moved.PDFPath = Rebased(moved.PDFPath, dir.path(), copy.path());
      moved.RecordPath = Rebased(moved.RecordPath, dir.path(), copy.path());
      held.push_back(std::make_shared<Document>(moved));
      if (damage.withLateJournal && moved.ID == edited.ID) {
        Document late = edited;
        late.PDFPath = moved.PDFPath, late.RecordPath = moved.RecordPath;
        moved = late;
      }
      if (damage.withLateJournal && moved.ID == removedId) continue;
      expected.push_back(std::make_shared<Document>(std::move(moved)));
    }
    damage.apply(copy.path(), held);
    const std::string damagedText =
        fs::exists(copy / "index/master.json") ? ReadTestFile(copy / "index/master.json") : "";

    LogCapture log;
    std::unique_ptr<Processor> proc = OpenProcessor(copy.path());
    ASSERT_NE(proc, nullptr);
    std::map<std::string, std::string> want = FieldsById(expected, !damage.rebuilt);
    if (damage.withLateJournal) want[edited.ID] = FieldsOf(*expected[0], true);
    const std::map<std::string, std::string> first = FieldsById(proc->ListDocuments(), false);
    std::map<std::string, std::string> got = FieldsById(proc->ListDocuments(), !damage.rebuilt);
    if (damage.withLateJournal) got[edited.ID] = FieldsOf(*proc->GetDocument(edited.ID), true);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [id, fields] : want) {
      EXPECT_EQ(got[id], fields) << id;
    }
    EXPECT_EQ(proc->ListTrash().size(), trashed);

    ASSERT_EQ(proc->Rebuilt().has_value(), damage.rebuilt);
    if (damage.rebuilt) {
      const RebuildReport& report = *proc->Rebuilt();
      EXPECT_EQ(report.documents, want.size());
      EXPECT_EQ(report.from.copies, want.size() + (damage.withLateJournal ? 1 : 0));
      EXPECT_EQ(report.from.trash, trashed);
      EXPECT_EQ(report.from.journal, damage.withLateJournal ? 2u : 0u);
      EXPECT_THAT(report.reason, HasSubstr(damage.keptAside ? "the index file cannot be read"
                                                            : "the index file is missing"));
      // The copy the journal removed is still in the store: a disagreement.
      std::vector<std::string> problems;
      for (const RebuildReport::Problem& p : report.disagreements) {
        problems.push_back(p.id + ": " + p.problem);
      }
      EXPECT_EQ(problems,
                damage.withLateJournal
                    ? std::vector<std::string>{removedId + ": removed, but a stored copy is "
                                                           "still there"}
                    : std::vector<std::string>{});
      // A document that is no expense has no file that holds its amount,
      // vendor and date.
      size_t withoutRow = 0;
      for (const DocumentRef& doc : expected) {
        withoutRow += !doc->IsExpense && !(damage.withLateJournal && doc->ID == edited.ID);
      }
      EXPECT_EQ(report.unrecovered.size(), withoutRow);
      for (const RebuildReport::Fields& f : report.unrecovered) {
        EXPECT_EQ(f.fields, (std::vector<std::string>{"amount", "vendor", "date"})) << f.id;
      }
      EXPECT_THAT(log.messages(),
                  ::testing::Contains(HasSubstr("Rebuilt the catalogue from the archive's files")));
    }
    // The damaged index is kept aside.
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(copy / "index")) {
      if (entry.path().filename().string().starts_with("master.json.unreadable-")) {
        aside.push_back(ReadTestFile(entry.path()));
      }
    }
    EXPECT_EQ(aside, damage.keptAside ? std::vector<std::string>{damagedText}
                                      : std::vector<std::string>{});

    // The next start loads the rebuilt index as usual.
    proc.reset();
    proc = OpenProcessor(copy.path());
    ASSERT_NE(proc, nullptr);
    EXPECT_FALSE(proc->Rebuilt());
    EXPECT_EQ(proc->IndexLoaded().index, IndexLoad::File::kRead);
    EXPECT_EQ(FieldsById(proc->ListDocuments(), false), first);
  }
}

}  // namespace
}  // namespace tessaly::processor
