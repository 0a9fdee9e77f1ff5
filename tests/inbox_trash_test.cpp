// The inbox's trash across a start: whatever moment a move between the inbox
// and the trash was cut off at, the file lies in exactly one of them after
// the next start, and no entry is left without its file.
#include "processor/inbox_trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::WriteTestFile;

constexpr char kId[] = "inbox-0123456789abcdef";
constexpr char kEntry[] =
    R"({"kind":"inbox","name":"scan.pdf","deleted_at":"2026-12-21T22:10:00.123456789Z"})";

TEST(InboxTrashTest, AMoveCutOffLeavesTheFileInTheInboxOrInTheTrash) {
  struct Case {
    std::string name;
    // Lays out the data root as the cut-off move left it.
    std::function<void(const std::string& inbox, const std::string& entry)> leave;
    bool inTrash;  // where the file is to be found after the start
  };
  const Case cases[] = {
      {"while the entry was written",
       [](const std::string& inbox, const std::string& entry) {
         WriteTestFile(inbox + "/scan.pdf", "the paper");
         WriteTestFile(entry + "/entry.json.tmp-2147483646-0", "{\"kind\":");
       },
       false},
      {"after the entry, before the rename into the trash (or after the rename out)",
       [](const std::string& inbox, const std::string& entry) {
         WriteTestFile(inbox + "/scan.pdf", "the paper");
         WriteTestFile(entry + "/entry.json", kEntry);
       },
       false},
      {"after the rename into the trash",
       [](const std::string&, const std::string& entry) {
         WriteTestFile(entry + "/entry.json", kEntry);
         WriteTestFile(entry + "/file", "the paper");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::TempDir home;
    const std::string inbox = home / "inbox";
    const std::string entry = home / ("trash/" + std::string(kId));
    fs::create_directories(inbox);
    c.leave(inbox, entry);

    auto proc = testing::OpenProcessor(home.path());
    ASSERT_TRUE(proc);
    const std::vector<InboxTrashEntry> listed = proc->ListInboxTrash();
    if (c.inTrash) {
      EXPECT_FALSE(fs::exists(inbox + "/scan.pdf"));
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].id, kId);
      EXPECT_EQ(listed[0].name, "scan.pdf");
      EXPECT_EQ(listed[0].size, 9u);
      auto restored = proc->RestoreInboxFile(kId);
      ASSERT_TRUE(restored) << restored.error().text();
      EXPECT_EQ(*restored, "scan.pdf");
    } else {
      EXPECT_TRUE(listed.empty());
    }
    EXPECT_EQ(ReadTestFile(inbox + "/scan.pdf"), "the paper");
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST(InboxTrashTest, TrashIdsHaveOneForm) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"inbox-0123456789abcdef", true},
      {"inbox-0123456789ABCDEF", false},
      {"inbox-0123456789abcde", false},
      {"inbox-0123456789abcdef0", false},
      {"0123456789ab", false},
      {"inbox-..", false},
      {"inbox-", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInboxTrashId(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace tessaly::processor
