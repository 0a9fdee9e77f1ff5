/*
 * Checks the notifier against real directories: most tests change files with system calls, then
 * read what Next hands over. A notifier is made by New, given a directory by Add, read with Next
 * and ended by Close. The notifications are variants, so Describe turns them into short lines that
 * can be compared with a literal list. Reads without a timeout block, which is why the tests that
 * loop over them run beside a Watchdog that closes the notifier when time runs out.
 */
#include "watcher/notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tessaly::watcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteTestFile;

// Closes `notifier` when a test has not finished in time, so that a change
// that never comes fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Notifier& notifier)
      : thread_([this, &notifier] {
          // Holding the mutex from before the first look at done_ means a destructor that runs
          // early is not missed: the wait finds the flag set and returns at once.
          std::unique_lock lock(mu_);
          // The wait gives back the predicate, so false means that 20 seconds passed with the test
          // still running. Close then makes a blocked Next return Ended, which lets the read loops
          // finish and their checks fail.
          if (!done_cv_.wait_for(lock, 20s, [this] { return done_; })) notifier.Close();
        }) {}
  // The thread keeps a reference to the notifier, so this must finish before the notifier is
  // destroyed. On a test that ends in time the join returns promptly, as the flag cuts the wait
  // short.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last because members are initialised in this order: the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread thread_;
};

// Gives null when no notifier could be made, which callers must check. A failed Add is recorded as
// a test failure, but the notifier is still returned.
std::unique_ptr<Notifier> MakeNotifier(const std::string& dir) {
  auto made = Notifier::New();
  EXPECT_TRUE(made) << made.error().text();
  if (!made) return nullptr;
  auto added = (*made)->Add(dir);
  EXPECT_TRUE(added) << added.error().text();
  return std::move(*made);
}

// Everything up to and including the first created event for `last`, or up
// to the end of the notifications.
std::vector<Notification> ReadUntilCreated(Notifier& notifier, const std::string& last) {
  std::vector<Notification> seen;
  for (;;) {
    seen.push_back(notifier.Next());
    if (std::holds_alternative<Ended>(seen.back())) return seen;
    if (auto* event = std::get_if<Event>(&seen.back());
        event && event->created && event->path == last) {
      return seen;
    }
  }
}

// Gives one line per notification. Flags that are set are joined in a fixed order, so an event
// with created and complete for b.pdf reads "created+complete" and the path, and an event with
// none of the three reads "changed".
std::vector<std::string> Describe(const std::vector<Notification>& notifications) {
  std::vector<std::string> out;
  for (const Notification& n : notifications) {
    if (auto* event = std::get_if<Event>(&n)) {
      std::string kinds;
      for (auto [set, kind] :
           {std::pair{event->created, "created"}, std::pair{event->complete, "complete"},
            std::pair{event->removed, "removed"}}) {
        if (set) kinds += (kinds.empty() ? "" : "+") + std::string(kind);
      }
      out.push_back((kinds.empty() ? "changed" : kinds) + " " + event->path);
    } else if (auto* error = std::get_if<Error>(&n)) {
      out.push_back("error " + error->text());
    } else if (std::holds_alternative<TimedOut>(n)) {
      out.push_back("timed out");
    } else {
      out.push_back("ended");
    }
  }
  return out;
}

// Watches the inbox alone. The outside folder is its sibling under the same temporary directory,
// so files can be renamed across the border of the watched directory.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(inbox.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    // The inbox has to exist by now, since adding a missing directory fails.
    notifier = MakeNotifier(inbox);
    ASSERT_NE(notifier, nullptr);
    watchdog = std::make_unique<Watchdog>(*notifier);
  }
  // Stops the watchdog thread while the notifier it refers to is still alive. After a failed SetUp
  // the pointer is null and the reset does nothing.
  void TearDown() override { watchdog.reset(); }

  std::string in(const std::string& name) const { return inbox + "/" + name; }

  // Must stay ahead of the two paths below, which are built from it during initialisation.
  TempDir dir;
  const std::string inbox = dir / "inbox";
  const std::string outside = dir / "outside";
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<Watchdog> watchdog;
};

TEST_F(NotifierTest, ReportsEntriesOfTheDirectoryWithTheirKinds) {
  WriteTestFile(in("a.pdf"), "a");                                   // create, modify
  ASSERT_EQ(::chmod(in("a.pdf").c_str(), 0600), 0);                  // attributes
  // A rename inside the directory shows up as two events: the old name is removed, and the new one
  // is created and complete at once, because no write follows.
  ASSERT_EQ(::rename(in("a.pdf").c_str(), in("b.pdf").c_str()), 0);  // renamed inside
  WriteTestFile(outside + "/c.pdf", "c");
  ASSERT_EQ(::rename((outside + "/c.pdf").c_str(), in("c.pdf").c_str()), 0);  // moved in
  ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
  WriteTestFile(in("sub/inner.pdf"), "inner");                                // not watched
  ASSERT_EQ(::rename(in("c.pdf").c_str(), (outside + "/c.pdf").c_str()), 0);  // moved out
  ASSERT_EQ(::unlink(in("b.pdf").c_str()), 0);
  // Serves as the end mark: inotify keeps the order of events, so once this creation is read
  // everything before it has been seen.
  WriteTestFile(in("last"), "");

  EXPECT_EQ(Describe(ReadUntilCreated(*notifier, in("last"))),
            (std::vector<std::string>{
                "created " + in("a.pdf"),
                "changed " + in("a.pdf"),   // written
                "complete " + in("a.pdf"),  // closed after writing
                "changed " + in("a.pdf"),   // attributes
                "removed " + in("a.pdf"),
                "created+complete " + in("b.pdf"),
                "created+complete " + in("c.pdf"),
                "created " + in("sub"),
                "removed " + in("c.pdf"),
                "removed " + in("b.pdf"),
                "created " + in("last"),
            }));
}

TEST_F(NotifierTest, NextWithATimeoutReturnsWhenNothingArrives) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Describe({notifier->Next(100ms)}), std::vector<std::string>{"timed out"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  WriteTestFile(in("a.pdf"), "a");
  // Takes only the first event of the write; the later ones for the same file stay queued.
  EXPECT_EQ(Describe({notifier->Next(5s)}), std::vector<std::string>{"created " + in("a.pdf")});
}

TEST_F(NotifierTest, CloseWakesAWaitingReaderAndEndsEveryLaterRead) {
  // The explicit launch policy matters: a deferred call would not run until asked for, and
  // wait_for would never report it ready.
  auto waiting = std::async(std::launch::async, [this] { return notifier->Next(); });
  std::this_thread::sleep_for(50ms);  // let the reader block
  notifier->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<Ended>(waiting.get()));

  WriteTestFile(in("late.pdf"), "x");  // queued by the kernel, never handed over
  EXPECT_TRUE(std::holds_alternative<Ended>(notifier->Next()));
}

TEST_F(NotifierTest, QueueOverflowIsReportedAndReadingGoesOn) {
  // Stays 0 when the kernel setting cannot be read, which skips the test. A very large limit skips
  // it too, as filling the queue would take too many files.
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "kernel queue limit " << limit;

  // Each file gives at least two events (created, deleted) while nobody reads.
  testing::CreateAndRemoveFiles(inbox, limit);

  std::vector<std::string> errors;
  // Reads off the events queued before the overflow; the kernel puts its overflow mark behind
  // them, so the error comes last.
  for (;;) {
    Notification n = notifier->Next();
    ASSERT_FALSE(std::holds_alternative<Ended>(n));
    if (auto* error = std::get_if<Error>(&n)) {
      errors.push_back(error->text());
      break;
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{"inotify event queue overflowed: changes were lost "
                                             "and will be seen at the next start"});

  // The queue is empty again here, so the creation of this file must be the very first thing read.
  WriteTestFile(in("after.pdf"), "x");
  EXPECT_EQ(Describe(ReadUntilCreated(*notifier, in("after.pdf"))),
            std::vector<std::string>{"created " + in("after.pdf")});
}

TEST(NotifierGoneTest, DirectoryDeletedOrMovedAwayEndsTheNotificationsSilently) {
  struct Case {
    const char* name;
    void (*remove)(const std::string& dir, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& dir, const std::string&) { ::rmdir(dir.c_str()); }},
      {"moved away",
       [](const std::string& dir, const std::string& elsewhere) {
         ::rename(dir.c_str(), elsewhere.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root / "inbox", elsewhere = root / "moved";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto notifier = MakeNotifier(dir);
    ASSERT_NE(notifier, nullptr);
    Watchdog watchdog(*notifier);

    c.remove(dir, elsewhere);
    ::mkdir(elsewhere.c_str(), 0755);
    // A watch follows the directory itself and not its name, so without an end to the watch this
    // write would be reported in the moved case. The mkdir before it matters only after a
    // deletion; after a move the folder exists and the call just fails.
    WriteTestFile(elsewhere + "/x.pdf", "x");  // in the moved directory, when it was moved
    std::vector<Notification> seen;
    do {
      seen.push_back(notifier->Next());
    } while (!std::holds_alternative<Ended>(seen.back()));
    // Plain changes may precede the end, but an error or an entry created, completed or removed
    // fails the test.
    for (const std::string& line : Describe(seen)) {
      EXPECT_TRUE(line == "ended" || line.starts_with("changed ")) << line;
    }
    EXPECT_TRUE(std::holds_alternative<Ended>(notifier->Next()));
  }
}

TEST(NotifierAddTest, RegistrationFailsWithTheSystemMessageAlone) {
  TempDir root;
  WriteTestFile(root / "file", "not a directory");
  struct Case {
    std::string path;
    std::string error;  // empty: registered
  };
  const Case cases[] = {
      {root / "missing", "no such file or directory"},
      {root / "file/inbox", "not a directory"},
      {root / "file", ""},  // a regular file is registered in place of a directory
      {root.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto notifier = Notifier::New();
    ASSERT_TRUE(notifier) << notifier.error().text();
    auto added = (*notifier)->Add(c.path);
    // Compares the whole text, so a path or call name added to the system message would fail.
    EXPECT_EQ(added ? "" : added.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tessaly::watcher
