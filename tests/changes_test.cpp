// Changes to documents while pipeline runs and other changes go on at the
// same time, with the analysis double: one ID changes one at a time, and the
// index, the stored copies, the records, the trash and the ledger agree.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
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
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ReadArchive;
using testing::TempDir;
using testing::WriteTestFile;

std::string IdOf(std::string_view data) { return Sha256Hex(data).substr(0, 12); }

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
    const ArchiveState disk = ReadArchive(base);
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

}  // namespace
}  // namespace tessaly::processor
