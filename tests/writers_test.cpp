// Whether a file is open for writing, as a read lease tells it.
#include "watcher/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tessaly::watcher {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

TEST(WritersTest, OpenWritersSeesEveryDescriptorOpenForWriting) {
  TempDir dir;
  const std::string path = dir / "scan.pdf";
  WriteTestFile(path, "content");
  struct Case {
    const char* name;
    int flags;  // of a descriptor held while asking; -1 for none
    Writers expected;
  } cases[] = {
      {"none open", -1, Writers::kNone},
      {"open for reading", O_RDONLY, Writers::kNone},
      {"open for writing", O_WRONLY, Writers::kSome},
      {"open for reading and writing", O_RDWR, Writers::kSome},
      {"open for appending", O_WRONLY | O_APPEND, Writers::kSome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.flags < 0 ? -1 : ::open(path.c_str(), c.flags | O_CLOEXEC);
    if (c.flags >= 0) {
      ASSERT_GE(fd, 0);
    }
    EXPECT_EQ(OpenWriters(path), c.expected);
    if (fd >= 0) ::close(fd);
    // Nothing is left held: once closed, nobody writes it.
    EXPECT_EQ(OpenWriters(path), Writers::kNone);
  }
}

TEST(WritersTest, AWriterInAnotherProcessIsSeenUntilItCloses) {
  TempDir dir;
  const std::string path = dir / "scan.pdf";
  WriteTestFile(path, "content");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  EXPECT_EQ(OpenWriters(path), Writers::kSome);
  ::close(release[1]);  // the child reads end of file and exits
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_EQ(OpenWriters(path), Writers::kNone);
}

TEST(WritersTest, AWriterThatOpensWhileTheLeaseIsHeldHarmsNeitherSide) {
  // The instant between taking the lease and letting it go: a writer that
  // opens then breaks the lease, and the kernel signals this process.
  TempDir dir;
  const std::string path = dir / "scan.pdf";
  WriteTestFile(path, "content");
  std::atomic<bool> done = false;
  std::atomic<int> opens = 0;
  std::thread writer([&] {
    while (!done) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ++opens;
    }
  });
  int answers[3] = {};
  for (int i = 0; i < 20000; ++i) ++answers[static_cast<int>(OpenWriters(path))];
  done = true;
  writer.join();
  // Alive here; and both answers came while the writer came and went.
  EXPECT_GT(answers[static_cast<int>(Writers::kNone)], 0);
  EXPECT_GT(answers[static_cast<int>(Writers::kSome)], 0);
  EXPECT_EQ(answers[static_cast<int>(Writers::kUnknown)], 0);
  EXPECT_GT(opens.load(), 0);
}

TEST(WritersTest, WhatNoLeaseCanBeTakenOnIsUnknown) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder.pdf").c_str(), 0755), 0);
  EXPECT_EQ(OpenWriters(dir / "folder.pdf"), Writers::kUnknown);
  EXPECT_EQ(OpenWriters(dir / "gone.pdf"), Writers::kUnknown);
}

}  // namespace
}  // namespace tessaly::watcher
