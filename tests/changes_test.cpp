// Changes to documents while pipeline runs and other changes go on at the
// same time, with the analysis double: one ID changes one at a time, and the
// index, the stored copies, the records, the trash and the ledger agree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/fake_analyzer.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveState;
using testing::ExpectConsistent;
using testing::FakeAnalyzer;
using testing::IdOf;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ReadArchive;
using testing::TempDir;
using testing::WriteTestFile;

TEST(ChangesTest, ChangesAndRunsAtTheSameTimeLeaveTheArchiveAgreeing) {
  constexpr int kDocs = 6, kRounds = 15, kNewFiles = 12;
  LogCapture logs;
  TempDir home;
  const std::string base = home / "documents";
  auto owned = std::make_unique<FakeAnalyzer>();
  owned->SetHandler([](const FakeAnalyzer::Call& call) -> Result<KimiResult> {
    // The category and the expense flag vary with the content, so that
    // records move between folders and rows come and go.
    const bool expense = call.data.size() % 2 == 0;
    return KimiResult{.Category = expense ? "receipt" : "letter",
                      .Summary = "s " + call.data,
                      .IsExpense = expense,
                      .Amount = expense ? "1.00" : ""};
  });
  std::unique_ptr<Processor> proc = OpenProcessor(base, std::move(owned));
  ASSERT_NE(proc, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < kDocs; ++i) {
    const std::string content = "document " + std::string(static_cast<size_t>(i), '+');
    WriteTestFile(base + "/inbox/" + std::to_string(i) + ".pdf", content);
    ASSERT_TRUE(proc->ProcessFile(base + "/inbox/" + std::to_string(i) + ".pdf"));
    ids.push_back(IdOf(content));
  }

  std::atomic<int> unexpected{0};
  auto expectOk = [&unexpected](bool ok, ChangeFailure kind) {
    // Another thread's change may come first: a document already gone, in
    // the trash or back is no fault; a step that fails is.
    if (!ok && kind == ChangeFailure::kFailed) ++unexpected;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kDocs; ++t) {
    threads.emplace_back([&, t] {
      const std::string& id = ids[static_cast<size_t>(t % kDocs)];
      for (int round = 0; round < kRounds; ++round) {
        switch ((round + t) % 4) {
          case 0: {
            DocumentEdit edit;
            edit.category = round % 2 ? "Tax" : "receipt";
            edit.isExpense = round % 3 == 0;
            edit.amount = std::to_string(round);
            auto done = proc->EditDocument(id, edit);
            expectOk(done.has_value(), done ? ChangeFailure::kNotFound : done.error().kind);
            break;
          }
          case 1: {
            auto done = proc->DeleteDocument(id);
            expectOk(done.has_value(), done ? ChangeFailure::kNotFound : done.error().kind);
            break;
          }
          case 2: {
            auto done = proc->RestoreDocument(id);
            expectOk(done.has_value(), done ? ChangeFailure::kNotFound : done.error().kind);
            break;
          }
          case 3: {
            auto done = proc->ReanalyzeDocument(id);
            expectOk(done.has_value(), done ? ChangeFailure::kNotFound : done.error().kind);
            break;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kNewFiles; ++i) {
      const std::string path = base + "/inbox/new" + std::to_string(i) + ".png";
      WriteTestFile(path, "new file " + std::to_string(i));
      if (!proc->ProcessFile(path)) ++unexpected;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)proc->ListDocuments();
      (void)proc->ListTrash();
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected, 0);

  auto check = [&](const std::string& when) {
    const ArchiveState disk = ReadArchive(base, *proc);
    ExpectConsistent(disk, when);
    EXPECT_EQ(disk.index.size() + proc->ListTrash().size(), size_t{kDocs + kNewFiles}) << when;
    for (const std::string& id : ids) {
      const bool archived = disk.Find(id) != nullptr;
      const bool trashed = fs::exists(base + "/trash/" + id + "/entry.json");
      EXPECT_NE(archived, trashed) << when << ": " << id;
      if (archived) {
        EXPECT_EQ(testing::ReadTestFile(disk.Find(id)->RecordPath), RecordText(*disk.Find(id)))
            << when;
        EXPECT_FALSE(fs::exists(base + "/trash/" + id)) << when;
      } else {
        EXPECT_TRUE(fs::exists(base + "/trash/" + id + "/" + id + ".pdf")) << when;
        EXPECT_FALSE(fs::exists(base + "/store/" + id + ".pdf")) << when;
      }
    }
    EXPECT_TRUE(!fs::exists(base + "/index/changes") || fs::is_empty(base + "/index/changes"))
        << when;
  };
  check("after the changes");
  proc.reset();
  proc = OpenProcessor(base);
  check("after a restart");
}

// A change whose files cannot be made to agree with the index, after its
// commit or while undoing a commit that failed, keeps its mark and is
// finished while the service runs, once the obstacle is gone.
TEST(ChangesTest, ChangesLeftUnsettledAreFinishedWhileRunning) {
  // A change; its error, if it failed.
  using Change = std::function<std::optional<ChangeError>(Processor&, const std::string& id)>;
  const Change edit = [](Processor& proc, const std::string& id) -> std::optional<ChangeError> {
    DocumentEdit change;
    change.amount = "$9";
    auto done = proc.EditDocument(id, change);
    return done ? std::nullopt : std::optional(done.error());
  };
  const Change remove = [](Processor& proc, const std::string& id) -> std::optional<ChangeError> {
    auto done = proc.DeleteDocument(id);
    return done ? std::nullopt : std::optional(done.error());
  };
  struct Case {
    std::string name;
    // Files under the data root that folders stand in for; the first fills
    // in {blocked}.
    std::vector<std::string> blocked;
    Change change;
    std::string error;  // the start of the change's error, {blocked} filled in
    bool archived;      // else in the trash, once finished
    std::string amount;
  };
  const std::string later = "the index holds the change, but it is completed only later: ";
  const Case cases[] = {
      {"edit, ledger",
       {"exports/expenses.csv"},
       edit,
       later + "failed to rewrite the ledger: read {blocked}: is a directory",
       true,
       "$9"},
      {"delete, ledger",
       {"exports/expenses.csv"},
       remove,
       later + "failed to rewrite the ledger: read {blocked}: is a directory",
       false,
       ""},
      // The index too: a save that cannot append to the journal rewrites it.
      {"edit, index",
       {"index/journal", "index/master.json"},
       edit,
       "failed to save index: open {blocked}: is a directory",
       true,
       "$1"},
      {"delete, index",
       {"index/journal", "index/master.json"},
       remove,
       "failed to save index: open {blocked}: is a directory",
       true,
       "$1"},
  };
  TempDir home;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const std::string base = home / std::to_string(n++);
    auto analyzer = std::make_unique<FakeAnalyzer>();
    analyzer->Answer(KimiResult{.Category = "receipt", .IsExpense = true, .Amount = "$1"});
    auto opened = Processor::Open({.baseDir = base,
                                   .analyzer = std::move(analyzer),
                                   .resave = {.firstPause = std::chrono::milliseconds(50),
                                              .maxPause = std::chrono::milliseconds(200)}});
    ASSERT_TRUE(opened);
    std::unique_ptr<Processor> proc = std::move(*opened);
    const std::string content = "a receipt for " + c.name;
    const std::string id = IdOf(content);
    WriteTestFile(base + "/inbox/r.pdf", content);
    ASSERT_TRUE(proc->ProcessFile(base + "/inbox/r.pdf"));
    const std::string blocked = base + "/" + c.blocked.front();
    std::map<std::string, std::optional<std::string>> before;
    for (const std::string& name : c.blocked) {
      const std::string path = base + "/" + name;
      before[path] = fs::exists(path) ? std::optional(testing::ReadTestFile(path)) : std::nullopt;
      fs::remove(path);
      fs::create_directories(path + "/in the way");
    }

    const std::optional<ChangeError> failed = c.change(*proc, id);
    ASSERT_TRUE(failed);
    std::string error = c.error;
    error.replace(error.find("{blocked}"), 9, blocked);
    EXPECT_EQ(failed->error.text().substr(0, error.size()), error);
    const std::string mark = base + "/index/changes/" + id + ".json";
    auto triedAgain = [&] {
      for (const std::string& message : logs.messages()) {
        if (message.ends_with("; trying again in 100 ms")) return true;
      }
      return false;
    };
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!triedAgain() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(triedAgain());
    EXPECT_TRUE(fs::exists(mark));

    for (const auto& [path, text] : before) {
      fs::remove_all(path);
      if (text) WriteTestFile(path, *text);
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(mark));
    const ArchiveState disk = ReadArchive(base, *proc);
    ExpectConsistent(disk);
    ASSERT_EQ(disk.Find(id) != nullptr, c.archived);
    EXPECT_EQ(fs::exists(base + "/trash/" + id), !c.archived);
    if (c.archived) {
      EXPECT_EQ(disk.Find(id)->Amount, c.amount);
      ASSERT_EQ(disk.RowsFor(id), 1u);
      EXPECT_EQ(disk.ledgerRows[0][3], c.amount);
    } else {
      EXPECT_EQ(disk.RowsFor(id), 0u);
    }
  }
}

// A step of a change that cannot be finished (a folder stands where the
// document's record in its new category must go) is tried again with pauses
// that grow, is listed meanwhile, and never fails the later changes of its
// document: each takes it over, and the one step left for the ID finishes it
// once the obstacle is gone.
TEST(ChangesTest, AStepThatCannotBeFinishedNeverFailsTheLaterChanges) {
  using namespace std::chrono_literals;
  LogCapture logs;
  TempDir home;
  const std::string base = home / "documents";
  auto analyzer = std::make_unique<FakeAnalyzer>();
  analyzer->Answer(KimiResult{.Category = "receipt", .IsExpense = true, .Amount = "$1"});
  auto opened = Processor::Open({.baseDir = base,
                                 .analyzer = std::move(analyzer),
                                 .resave = {.firstPause = 50ms, .maxPause = 200ms}});
  ASSERT_TRUE(opened);
  std::unique_ptr<Processor> proc = std::move(*opened);
  const std::string content = "a receipt";
  const std::string id = IdOf(content);
  WriteTestFile(base + "/inbox/r.pdf", content);
  ASSERT_TRUE(proc->ProcessFile(base + "/inbox/r.pdf"));
  const std::string blocked = base + "/records/tax/" + id + ".md";
  fs::create_directories(blocked + "/in the way");

  // The edit fails and changes nothing, but the folder cannot be cleared away.
  DocumentEdit toTax;
  toTax.category = "tax";
  const auto refused = proc->EditDocument(id, toTax);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error.text().starts_with("failed to write record: "))
      << refused.error().error.text();
  // The pauses before the tries of its step, in the order they were logged.
  auto pauses = [&] {
    std::vector<std::string> seen;
    for (const std::string& message : logs.messages()) {
      const size_t at = message.rfind("; trying again in ");
      if (message.find(" change of " + id + ": ") == std::string::npos || at == std::string::npos) {
        continue;
      }
      seen.push_back(message.substr(at + 18));
    }
    return seen;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pauses().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> first = pauses();
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(std::vector(first.begin(), first.begin() + 4),
            (std::vector<std::string>{"50 ms", "100 ms", "200 ms", "200 ms"}));

  // Every later change is made, whatever its kind.
  DocumentEdit amount;
  amount.amount = "$2";
  const auto edited = proc->EditDocument(id, amount);
  ASSERT_TRUE(edited) << edited.error().error.text();
  EXPECT_EQ((*edited)->Amount, "$2");
  const auto deleted = proc->DeleteDocument(id);
  ASSERT_TRUE(deleted) << deleted.error().error.text();
  const auto restored = proc->RestoreDocument(id);
  ASSERT_TRUE(restored) << restored.error().error.text();
  // One step is left for the ID, its tries counted on: the pauses never
  // start again from the first.
  const std::vector<RetryingStep> left = proc->Unsettled();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, id);
  EXPECT_EQ(left[0].what, "complete an earlier change of " + id);
  EXPECT_EQ(left[0].error, "remove " + blocked + ": is a directory");
  EXPECT_GE(left[0].tries, 7);
  const std::vector<std::string> all = pauses();
  for (size_t i = 2; i < all.size(); ++i) EXPECT_EQ(all[i], "200 ms") << i;

  fs::remove_all(blocked);
  const std::string mark = base + "/index/changes/" + id + ".json";
  const auto settled = std::chrono::steady_clock::now() + 20s;
  while ((fs::exists(mark) || !proc->Unsettled().empty()) &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(proc->Unsettled().empty());
  const ArchiveState disk = ReadArchive(base, *proc);
  ExpectConsistent(disk);
  ASSERT_NE(disk.Find(id), nullptr);
  EXPECT_EQ(disk.Find(id)->Amount, "$2");
  EXPECT_EQ(disk.Find(id)->RecordPath, base + "/records/receipt/" + id + ".md");
  EXPECT_FALSE(fs::exists(blocked));
  ASSERT_EQ(disk.RowsFor(id), 1u);
  EXPECT_EQ(disk.ledgerRows[0][3], "$2");
}

}  // namespace
}  // namespace tessaly::processor
