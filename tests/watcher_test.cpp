/*
 * Drives the watcher against a temporary data root, a real processor and a fake analysis server,
 * and judges it from outside. A test drops files into the inbox while Watch runs on a thread of
 * its own, polls the captured log with Eventually, then compares the archive on disk and the
 * number of requests the server got. Tests that begin with StartSwept carry one extra document and
 * one extra request, those of swept.pdf, in their counts. Settings have to be changed before the
 * watcher is made. The last tests run the service as a separate process and read its output and
 * exit status instead.
 */
#include "watcher/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/scans.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::watcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ArchiveState;
using testing::CannedReply;
using testing::Eventually;
using testing::ExpectConsistent;
using testing::FakeAnalysisServer;
using testing::JpegWith;
using testing::LogCapture;
using testing::PdfWith;
using testing::PngWith;
using testing::ReadArchive;
using testing::ReadTestFile;
using testing::ServiceProcess;
using testing::TempDir;
using testing::WriteTestFile;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// lstat reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes a PDF to `path` in `pieces` pieces, `gap` apart, through one
// descriptor, and returns everything written.
std::string WriteSlowly(const std::string& path, int pieces, std::chrono::milliseconds gap) {
  std::string body;
  for (int i = 0; i < pieces; ++i) {
    // The remainder keeps the filler within the lower-case letters: piece 25 is filled with z and
    // piece 26 starts again at a.
    body += "piece " + std::to_string(i) + std::string(1000, 'a' + i % 26);
  }
  const std::string all = PdfWith(body);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  // Rounds up, so that there are never more writes than `pieces` and the step is never zero. For
  // 100 bytes in 3 pieces the step is 34, giving writes of 34, 34 and 32 bytes.
  const size_t size = all.size() / pieces + 1;
  for (size_t at = 0; at < all.size(); at += size) {
    const std::string piece = all.substr(at, size);
    // A short write would leave the file different from the string returned, so it counts as a
    // failure here.
    EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    // The sleep also follows the last piece, so the descriptor stays open for one more gap after
    // the content is complete.
    std::this_thread::sleep_for(gap);
  }
  ::close(fd);
  return all;
}

// Members are built in the order declared and destroyed in reverse, and both orders matter. The
// paths need `home`, and the processor needs its directory and the fake server's address. On the
// way out `running` goes first, then the watcher, then the processor that the watcher was given a
// pointer to.
class WatcherTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the processor is already open when these
  // directories are made.
  void SetUp() override {
    for (const char* dir : {"store", "index", "exports"}) {
      std::filesystem::create_directories(baseDir + "/" + dir);
    }
  }

  // Covers tests that leave their watcher running as well as those that stopped or reset it;
  // `running` is invalid if Watch was never started. The bounded wait turns a Watch that hangs
  // into a reported failure, although the destructor of `running` will still block until Watch
  // returns.
  void TearDown() override {
    if (watcher) watcher->Stop();
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(10s), std::future_status::ready) << "Watch did not return";
    }
  }

  // Registers the inbox without watching yet.
  void Create() {
    // The settings are handed over here, so a test has to adjust them before Create, Start or
    // StartSwept.
    auto made = New(proc.get(), inbox, settings);
    ASSERT_TRUE(made) << made.error().text();
    watcher = std::move(*made);
  }
  void Start() {
    // Keeps a watcher that Create already made, which lets a test act between registration and
    // watching. For the same reason a test that wants a fresh watcher must reset the old one
    // first.
    if (!watcher) Create();
    running = std::async(std::launch::async, [this] { watcher->Watch(); });
  }
  // Starts watching and returns once the start-up sweep is over, so that the
  // files a test drops next are seen only through their events. The sweep
  // archives one file of its own to show that it ran.
  void StartSwept() {
    // With a watcher already registered, swept.pdf would also arrive as an event and would no
    // longer prove that the sweep ran.
    ASSERT_EQ(watcher, nullptr);
    WriteTestFile(in("swept.pdf"), PdfWith("swept"));
    Start();
    ASSERT_TRUE(Eventually([&] { return processed("swept.pdf"); }));
    // This request stays in the count: a test that then has one file analysed once expects 2.
    ASSERT_EQ(fake.requestCount(), 1u);
  }

  std::string in(const std::string& name) const { return inbox + "/" + name; }

  // Keeps the order in which the messages were logged, which the sweep test relies on to check the
  // order of names.
  std::vector<std::string> messagesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& m : logs.messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  bool logged(const std::string& prefix) const { return !messagesStartingWith(prefix).empty(); }
  // The arrow after the name makes the match cover the whole name. These lines carry the bare file
  // name, whereas the "Processing: " and "Failed to process " lines carry the full path.
  bool processed(const std::string& name) const { return logged("Processed: " + name + " -> "); }

  // Waits until every file of `wholes` (name -> its whole content) is
  // archived, then checks each was taken once and its stored copy holds all
  // of it, with the inbox empty and the archive consistent.
  void ExpectEachArchivedOnceWhole(const std::map<std::string, std::string>& wholes) {
    // Waits for all the files before reading the archive once, so the disk is not examined while
    // one of them is still on its way.
    for (const auto& [name, whole] : wholes) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(Eventually([&] { return processed(name); }));
    }
    const ArchiveState disk = ReadArchive(baseDir);
    ExpectConsistent(disk);
    EXPECT_TRUE(disk.inbox.empty());
    for (const auto& [name, whole] : wholes) {
      SCOPED_TRACE(name);
      // More than one such line would mean that the file was taken before it was whole and then
      // taken again.
      EXPECT_EQ(messagesStartingWith("Processing: " + in(name)).size(), 1u);
      std::vector<const processor::Document*> docs;
      for (const auto& d : disk.index) {
        // Gathers all matches instead of stopping at the first, so that a file indexed twice fails
        // the size check below. The pointers stay valid because `disk` is not changed.
        if (d.Filename == name) docs.push_back(&d);
      }
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(ReadTestFile(docs[0]->PDFPath), whole);
    }
  }
  bool mentioned(const std::string& text) const {
    // One local copy supplies both iterators, so they belong to the same list while the watcher
    // goes on logging.
    auto messages = logs.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  // Asks the open processor, where ReadArchive looks at the disk. Returns the first document with
  // that file name, or null if there is none, so callers check before they dereference.
  processor::DocumentRef archived(const std::string& name) const {
    for (const processor::DocumentRef& doc : proc->ListDocuments()) {
      if (doc->Filename == name) return doc;
    }
    return nullptr;
  }

  // The settle pause as shipped; the longer stillness and the pauses before
  // a try again shortened, where a test does not need them as shipped.
  Settings settings{.openStillness = 1s, .firstRetryPause = 200ms};
  LogCapture logs;
  TempDir home;
  const std::string baseDir = home / "documents";
  const std::string inbox = baseDir + "/inbox";
  FakeAnalysisServer fake;
  // Needs `baseDir` and `fake` to be built already, so it has to stay below both.
  std::unique_ptr<processor::Processor> proc = testing::OpenProcessor(baseDir, fake.url());
  std::unique_ptr<Watcher> watcher;
  // Comes from std::async, so its destructor waits for Watch to return. As the last member it is
  // destroyed first, while the watcher that Watch runs on still exists.
  std::future<void> running;
};

// Name order here is byte order, in which capitals come before small letters: B.pdf, C.png, a.pdf,
// link.pdf. The directory x.pdf is passed over by the sweep, although its name looks like a
// document's.
TEST_F(WatcherTest, SweepHandsOverExistingFilesInNameOrderBeforeAnyEvent) {
  // Created out of order, so that neither creation order nor its reverse is
  // the order of names.
  WriteTestFile(in("a.pdf"), PdfWith("lower-case a"));
  WriteTestFile(in("C.png"), PngWith("upper-case C"));
  WriteTestFile(in("B.pdf"), PdfWith("upper-case B"));
  WriteTestFile(in("notes.txt"), "left alone");
  WriteTestFile(in("x.pdf/inside.pdf"), "a directory named like a document");
  WriteTestFile(in("sub/inner.pdf"), "in a subdirectory");
  // A link is judged as itself, not as the directory it points to.
  ASSERT_EQ(::symlink(in("sub").c_str(), in("link.pdf").c_str()), 0);
  // Registers the inbox without reading anything, so the next two steps leave their events queued
  // for Watch to find later.
  Create();
  // Seen only as events: gone before the sweep lists the inbox, and so
  // never handed over.
  WriteTestFile(in("early.pdf"), PdfWith("early"));
  ASSERT_EQ(::unlink(in("early.pdf").c_str()), 0);
  Start();

  // link.pdf sorts last among the names handed over, so its failure is the sign to start checking
  // the list.
  ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in("link.pdf") + ": "); }));
  EXPECT_EQ(
      messagesStartingWith("Processing: "),
      (std::vector<std::string>{"Processing: " + in("B.pdf"), "Processing: " + in("C.png"),
                                "Processing: " + in("a.pdf"), "Processing: " + in("link.pdf")}));
  EXPECT_FALSE(mentioned("early.pdf"));
  EXPECT_NE(archived("B.pdf"), nullptr);
  EXPECT_NE(archived("C.png"), nullptr);
  EXPECT_NE(archived("a.pdf"), nullptr);
  EXPECT_TRUE(logged("Failed to process " + in("link.pdf") + ": failed to read file: "));
  // One request each for B.pdf, C.png and a.pdf. The link fails when it is read, before anything
  // is sent, and there is no swept.pdf because this test uses Start directly.
  EXPECT_EQ(fake.requestCount(), 3u);
  EXPECT_TRUE(Exists(in("notes.txt")));
  EXPECT_TRUE(Exists(in("x.pdf/inside.pdf")));
  EXPECT_TRUE(Exists(in("sub/inner.pdf")));
  EXPECT_FALSE(mentioned("notes.txt"));
}

// Runs the three ways a file can arrive one after another, so that both the time and the single
// new request can be pinned to one arrival.
TEST_F(WatcherTest, CreatedMovedInAndRenamedFilesAreProcessedAfterThePause) {
  WriteTestFile(home / "elsewhere/moved.pdf", PdfWith("moved in"));
  WriteTestFile(home / "readme.txt", "");
  StartSwept();
  WriteTestFile(in("readme.txt"), "stays");
  struct Case {
    const char* name;
    std::function<void()> arrive;
  };
  const Case cases[] = {
      {"new.pdf", [&] { WriteTestFile(in("new.pdf"), PdfWith("new")); }},
      {"moved.pdf",
       [&] {
         // Both paths lie under `home`, so this is a plain rename that brings in a finished file
         // without any write inside the inbox.
         ASSERT_EQ(::rename((home / "elsewhere/moved.pdf").c_str(), in("moved.pdf").c_str()), 0);
       }},
      {"notes.pdf",
       [&] {
         // The content is already a PDF, but the name is not supported. Only the rename that
         // follows makes it a document.
         WriteTestFile(in("notes.txt"), PdfWith("renamed"));
         ASSERT_EQ(::rename(in("notes.txt").c_str(), in("notes.pdf").c_str()), 0);
       }},
  };
  size_t requests = fake.requestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the file arrives, so the time measured can only be longer than the watcher's
    // own wait. The check against the settle pause therefore cannot fail merely because the test
    // thread was slow.
    const auto arrived = Clock::now();
    c.arrive();
    ASSERT_TRUE(Eventually([&] { return processed(c.name); }));
    EXPECT_GE(Clock::now() - arrived, kSettlePause);
    // Exactly one more request per case: a file analysed twice, or readme.txt being sent, would
    // put the count off.
    EXPECT_EQ(fake.requestCount(), ++requests);
    EXPECT_NE(archived(c.name), nullptr);
    EXPECT_FALSE(Exists(in(c.name)));
  }
  EXPECT_TRUE(Exists(in("readme.txt")));
  EXPECT_FALSE(mentioned("readme.txt"));
  EXPECT_FALSE(mentioned("notes.txt"));
  // Writes after the creation are not taken for new files.
  EXPECT_FALSE(logged("Failed to process "));
}

TEST_F(WatcherTest, UnsupportedNamesDoNotHoldUpTheFileBehindThem) {
  StartSwept();
  // Pausing for each of these would hold the PDF back by twenty seconds; the
  // deadline below leaves the real wait (a pause and a stability check) a
  // wide margin.
  for (int i = 0; i < 40; ++i) WriteTestFile(in("note" + std::to_string(i) + ".txt"), "x");
  // Written last, so its events are queued behind those of the forty text files.
  WriteTestFile(in("scan.pdf"), PdfWith("scan"));
  EXPECT_TRUE(Eventually(8s, [&] { return processed("scan.pdf"); }));
}

// Events and the sweep differ here. The sweep passes over a directory called x.pdf, while one
// created during watching is handed over by its name and fails when it is read.
TEST_F(WatcherTest, SubdirectoriesAreNotWatchedAndADirectoryNamedLikeADocumentFails) {
  StartSwept();
  WriteTestFile(in("sub/inner.pdf"), "in a subdirectory");
  ASSERT_EQ(::mkdir(in("x.pdf").c_str(), 0755), 0);
  // A real document dropped after the other two; once it is processed, the watcher has had their
  // events as well.
  WriteTestFile(in("marker.pdf"), PdfWith("marker"));
  ASSERT_TRUE(Eventually([&] { return processed("marker.pdf"); }));

  EXPECT_TRUE(logged("Failed to process " + in("x.pdf") + ": failed to read file: "));
  EXPECT_FALSE(mentioned("inner.pdf"));
  EXPECT_TRUE(Exists(in("sub/inner.pdf")));
  // The requests of swept.pdf and marker.pdf. The directory fails before a request is made.
  EXPECT_EQ(fake.requestCount(), 2u);
}

TEST_F(WatcherTest, FileWrittenSlowlyIsArchivedWhole) {
  StartSwept();
  // About three seconds of writing, far longer than the pause.
  const std::string content = WriteSlowly(in("slow.pdf"), 60, 50ms);
  ASSERT_TRUE(Eventually([&] { return processed("slow.pdf"); }));

  // swept.pdf and slow.pdf, once each. Taking the file part-way through the writing would have
  // cost a further request.
  EXPECT_EQ(fake.requestCount(), 2u);
  processor::DocumentRef doc = archived("slow.pdf");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->PDFPath, baseDir + "/store/" + doc->ID + ".pdf");
  const std::string stored = ReadTestFile(doc->PDFPath);
  // The sizes are compared first because they make a readable failure. The contents are compared
  // as a plain bool, so that a mismatch does not print some sixty kilobytes twice.
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content);
}

TEST_F(WatcherTest, NotifierErrorIsLoggedAndWatchingGoesOn) {
  // Stays zero when the kernel file cannot be read, which skips the test. A very large limit skips
  // it too, since that many files would have to be created to fill the queue.
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "kernel queue limit " << limit;
  Create();
  // Overflows the kernel's queue before anything reads it: each file gives
  // at least two events.
  testing::CreateAndRemoveFiles(inbox, limit);
  Start();

  ASSERT_TRUE(Eventually([&] { return logged("Watcher error: "); }));
  // Compares the whole list, so the overflow must be reported exactly once, however many events
  // were lost.
  EXPECT_EQ(messagesStartingWith("Watcher error: "),
            std::vector<std::string>{"Watcher error: inotify event queue overflowed: changes were "
                                     "lost and will be seen at the next start"});
  // A file dropped after the error shows that the watcher is still reading events.
  WriteTestFile(in("after.pdf"), PdfWith("after"));
  EXPECT_TRUE(Eventually([&] { return processed("after.pdf"); }));
}

// Each case has its own directory and watcher, because the directory does not survive the case.
// The fixture's watcher is left unset.
TEST_F(WatcherTest, InboxDeletedOrMovedAwayEndsWatchingSilently) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> remove;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& dir) { ASSERT_EQ(::rmdir(dir.c_str()), 0); }},
      {"moved away",
       [&](const std::string& dir) {
         ASSERT_EQ(::rename(dir.c_str(), (home / "moved-away").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home / c.name;
    // Once this file is processed, the watcher is known to be running and the directory is empty
    // again, which rmdir requires.
    const std::string sentinel = std::string("swept ") + c.name + ".pdf";
    WriteTestFile(dir + "/" + sentinel, PdfWith(sentinel));
    auto made = New(proc.get(), dir);
    ASSERT_TRUE(made) << made.error().text();
    std::unique_ptr<Watcher> own = std::move(*made);
    // Declared after `own`, so it is destroyed first and waits for Watch to end before the watcher
    // goes away.
    auto watching = std::async(std::launch::async, [&] { own->Watch(); });
    ASSERT_TRUE(Eventually([&] { return processed(sentinel); }));
    c.remove(dir);
    // Returns without Stop.
    ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  }
  // Silence is checked by what is allowed: a line other than those of the two sentinels, such as a
  // watcher error, fails the test.
  for (const std::string& m : logs.messages()) {
    EXPECT_TRUE(m.starts_with("Processing: ") || m.starts_with("Processed: ")) << m;
  }
}

TEST_F(WatcherTest, NewFailsWithTheSystemMessageWhenTheInboxCannotBeRegistered) {
  WriteTestFile(home / "file", "not a directory");
  // A path below a regular file can be neither created nor opened as a directory, so registration
  // fails with the system's not-a-directory error.
  auto made = New(proc.get(), home / "file/inbox");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "not a directory");
}

TEST_F(WatcherTest, StopDuringThePauseAbandonsTheFile) {
  StartSwept();
  WriteTestFile(in("a.pdf"), PdfWith("a"));
  std::this_thread::sleep_for(100ms);  // the watcher has seen it and is pausing
  // Stop arrives about 100 ms into the settle pause, before the file has been handed over.
  watcher->Stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);

  EXPECT_FALSE(logged("Processing: " + in("a.pdf")));
  EXPECT_EQ(fake.requestCount(), 1u);
  // The abandoned file stays in the inbox, where the sweep of a later start can find it.
  EXPECT_TRUE(Exists(in("a.pdf")));
}

TEST_F(WatcherTest, StopWhileAFileKeepsGrowing) {
  StartSwept();
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    std::ofstream out(in("growing.pdf"), std::ios::binary);
    while (writing) {
      // Flushing every 20 ms keeps the file's size changing, so it never looks still, and the
      // stream also holds the file open for writing.
      out << "more" << std::flush;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Long enough for the settle pause and one stillness period to pass, so Stop meets the watcher
  // while it waits for the file to settle and not in its first pause.
  std::this_thread::sleep_for(kSettlePause + settings.openStillness);
  watcher->Stop();
  // Kept in a variable and not asserted at once: returning from the test before the join would
  // destroy a joinable std::thread, which terminates the process.
  const bool returned = running.wait_for(5s) == std::future_status::ready;
  writing = false;
  writer.join();

  EXPECT_TRUE(returned);
  EXPECT_FALSE(logged("Processing: " + in("growing.pdf")));
}

TEST_F(WatcherTest, StopDoesNotWaitForAFileInProgress) {
  std::promise<void> entered, release;
  // A shared_future can be copied into the handler, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  fake.SetHandler([&entered, released](const testing::RecordedRequest&) {
    // A promise can be set only once, so this handler serves a single request. The test drops one
    // file and does not use StartSwept, whose file would add another.
    entered.set_value();
    released.wait();
    return FakeAnalysisServer::DefaultReply();
  });
  WriteTestFile(in("a.pdf"), PdfWith("a"));
  Start();
  entered.get_future().wait();

  // Runs on a thread of its own, so that a Stop that waits for the analysis shows up as a timeout
  // and does not hang the test.
  auto stopping = std::async(std::launch::async, [&] { watcher->Stop(); });
  const bool stopReturned = stopping.wait_for(5s) == std::future_status::ready;
  // Lets the held analysis finish before the test waits for Watch to return.
  release.set_value();
  EXPECT_TRUE(stopReturned);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  watcher.reset();  // stopped already
}

// Three writers run at once, each with a pause longer than both shortened waits, the longest being
// 20 seconds against 300 ms.
TEST_F(WatcherTest, FileHeldOpenForWritingWaitsForItsWriterHoweverLongItPauses) {
  // Neither stillness nor the look of the end holds these files back: each
  // head ends like a whole PDF (an update is appended to it), and both waits
  // are short. Only the writer's open descriptor does.
  settings.openStillness = 300ms;
  settings.incompleteWait = 300ms;
  StartSwept();
  struct Case {
    std::string name;
    std::chrono::seconds pause;
  };
  const Case cases[] = {{"paused1.pdf", 1s}, {"paused3.pdf", 3s}, {"paused20.pdf", 20s}};
  // Ends with its own marker, so the file looks finished both before and after it is appended.
  const std::string update = "2 0 obj\n<< /Type /Page /Parent 1 0 R >>\nendobj\n%%EOF\n";
  std::vector<std::thread> writers;
  for (const Case& c : cases) {
    writers.emplace_back([this, c, update] {
      const std::string head = PdfWith("first revision of " + c.name);
      const int fd = ::open(in(c.name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      std::this_thread::sleep_for(c.pause);
      // Checked just before the writer goes on, at the latest moment when the file still lacks its
      // update.
      EXPECT_FALSE(logged("Processing: " + in(c.name))) << c.name << " taken while held open";
      EXPECT_EQ(::write(fd, update.data(), update.size()), static_cast<ssize_t>(update.size()));
      ::close(fd);
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::map<std::string, std::string> wholes;
  for (const Case& c : cases) wholes[c.name] = PdfWith("first revision of " + c.name) + update;
  ExpectEachArchivedOnceWhole(wholes);
  EXPECT_FALSE(logged("Already processed: "));
  // A warning would mean that a file had been given up as incomplete, although its look was whole
  // throughout.
  EXPECT_FALSE(logged("Warning: "));
  // swept.pdf and the three held files, each analysed once.
  EXPECT_EQ(fake.requestCount(), 4u);
}

TEST_F(WatcherTest, FileWhoseEndArrivesLaterIsTakenOnceWhole) {
  // Each writer closes its file without the end and comes back after a gap
  // longer than the settle pause and the stillness: only the look of the end
  // holds the head back.
  StartSwept();
  const std::string pdf1 = PdfWith("reopened after 1 s"), pdf3 = PdfWith("reopened after 3 s"),
                    pdf = PdfWith("truncated"), png = PngWith("IHDR IDAT"), jpeg = JpegWith("scan");
  struct Case {
    std::string name;
    std::string whole;
    size_t head;  // bytes written first
    std::chrono::milliseconds gap;
    bool rewritten;  // the whole file written anew after the gap, not the rest appended
  };
  const Case cases[] = {
      {"reopened after 1 s.pdf", pdf1, pdf1.find("%%EOF"), 1s, false},
      {"reopened after 3 s.pdf", pdf3, pdf3.find("%%EOF"), 3s, false},
      {"truncated.pdf", pdf, pdf.size() - 3, 3s, true},
      {"truncated.png", png, png.size() - 6, 3s, false},
      {"truncated.jpg", jpeg, jpeg.size() - 1, 3s, false},
  };
  std::vector<std::thread> writers;
  for (const Case& c : cases) {
    // Capturing `c` by reference is sound because the threads are joined before `cases` goes out
    // of scope.
    writers.emplace_back([this, &c] {
      WriteTestFile(in(c.name), c.whole.substr(0, c.head));
      std::this_thread::sleep_for(c.gap);
      EXPECT_FALSE(logged("Processing: " + in(c.name))) << c.name << " taken without its end";
      if (c.rewritten) {
        // Replaces the head by the whole file, while the other branch adds just the bytes from
        // `head` onwards. Both must end as the same content.
        WriteTestFile(in(c.name), c.whole);
      } else {
        std::ofstream out(in(c.name), std::ios::app | std::ios::binary);
        out << c.whole.substr(c.head);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::map<std::string, std::string> wholes;
  for (const Case& c : cases) wholes[c.name] = c.whole;
  ExpectEachArchivedOnceWhole(wholes);
  EXPECT_FALSE(logged("Already processed: "));
  EXPECT_FALSE(logged("Warning: "));
  // swept.pdf and the five files here. A head taken too early would have added a request of its
  // own.
  EXPECT_EQ(fake.requestCount(), 6u);
}

TEST_F(WatcherTest, FileThatStaysIncompleteIsArchivedAfterItsWaitWithAWarning) {
  // Has to be set before StartSwept, and serves below as the shortest time that may pass before an
  // incomplete file is taken.
  settings.incompleteWait = 2s;
  StartSwept();
  const std::string pdf = PdfWith("damaged"), png = PngWith("IHDR IDAT");
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"damaged.pdf", pdf.substr(0, pdf.size() - 4)},
      {"damaged.png", png.substr(0, png.size() - 12)},
      {"damaged.jpg", "\xFF\xD8 no end"},
  };
  // Taken before the first file is written, so the lower bound holds for all three.
  const auto dropped = Clock::now();
  for (const Case& c : cases) WriteTestFile(in(c.name), c.content);
  std::set<std::string> warnings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Eventually([&] { return processed(c.name); }));
    EXPECT_GE(Clock::now() - dropped, settings.incompleteWait);
    warnings.insert("Warning: " + in(c.name) +
                    " looks incomplete (no end-of-file marker); archiving it anyway");
    ASSERT_NE(archived(c.name), nullptr);
    // The damaged file is stored byte for byte as it was dropped, with nothing added to complete
    // it.
    EXPECT_EQ(ReadTestFile(archived(c.name)->PDFPath), c.content);
  }
  const std::vector<std::string> warned = messagesStartingWith("Warning: ");
  // Compared as sets because the order in which the three files come due is not fixed. The size
  // check that follows catches a warning logged twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(warned.begin(), warned.end()), warnings);
  EXPECT_EQ(warned.size(), warnings.size());
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_TRUE(disk.inbox.empty());
  EXPECT_EQ(disk.index.size(), 4u);
}

TEST_F(WatcherTest, EmptyFileWaitsUntilItHasContent) {
  StartSwept();
  WriteTestFile(in("empty.pdf"), "");
  // Longer than the settle pause and the stillness that a file with content would need, so it is
  // the emptiness that holds this one back.
  std::this_thread::sleep_for(settings.settlePause + 2 * settings.openStillness);
  EXPECT_FALSE(logged("Processing: " + in("empty.pdf")));
  EXPECT_TRUE(ReadArchive(baseDir).inbox.contains("empty.pdf"));
  EXPECT_EQ(fake.requestCount(), 1u);

  {
    // The inner scope closes the stream at its end. That flushes the content and releases the
    // descriptor, and a file still open for writing would go on being held back.
    std::ofstream out(in("empty.pdf"), std::ios::app | std::ios::binary);
    out << PdfWith("at last");
  }
  ASSERT_TRUE(Eventually([&] { return processed("empty.pdf"); }));
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_FALSE(disk.inbox.contains("empty.pdf"));
  ASSERT_NE(archived("empty.pdf"), nullptr);
  EXPECT_EQ(ReadTestFile(archived("empty.pdf")->PDFPath), PdfWith("at last"));
  EXPECT_EQ(fake.requestCount(), 2u);
}

// Each case refuses the first tries and then answers normally. The server error carries no pause,
// so the watcher's own first retry pause applies; the other two name theirs in Retry-After, and at
// least that long must pass.
TEST_F(WatcherTest, FailuresThatMayPassAreTriedAgainUntilTheyDo) {
  struct Case {
    std::string name;
    CannedReply refusal;
    int refusals;
    std::chrono::milliseconds atLeast;  // between a refusal and the next try
  };
  const Case cases[] = {
      {"server-error.pdf", {.status = 500, .body = "boom"}, 2, settings.firstRetryPause},
      {"rate-limited.pdf",
       {.status = 429, .body = "slow down", .headers = {{"Retry-After", "2"}}},
       1,
       2s},
      {"unavailable.pdf",
       {.status = 503, .body = "later", .headers = {{"Retry-After", "1"}}},
       1,
       1s},
  };
  StartSwept();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards `times`, which the handler fills while answering and the test reads afterwards.
    std::mutex timesMu;
    std::vector<Clock::time_point> times;
    fake.SetHandler([&](const testing::RecordedRequest&) {
      std::lock_guard lock(timesMu);
      times.push_back(Clock::now());
      // The current call is already in the list. With two refusals, calls 1 and 2 are refused and
      // call 3, where the size is 3, gets the normal answer.
      return static_cast<int>(times.size()) <= c.refusals ? c.refusal
                                                          : FakeAnalysisServer::DefaultReply();
    });
    WriteTestFile(in(c.name), PdfWith(c.name));
    ASSERT_TRUE(Eventually(30s, [&] { return processed(c.name); }));

    std::lock_guard lock(timesMu);
    ASSERT_EQ(times.size(), static_cast<size_t>(c.refusals + 1));
    // Lower bounds only: a later gap may be longer than the first without failing the test.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], c.atLeast) << i;
    EXPECT_EQ(messagesStartingWith("Failed to process " + in(c.name) +
                                   ": Kimi analysis failed: API error " +
                                   std::to_string(c.refusal.status))
                  .size(),
              static_cast<size_t>(c.refusals));
    // Each try logs its own "Processing: " line, so there are as many lines as requests.
    EXPECT_EQ(messagesStartingWith("Processing: " + in(c.name)).size(), times.size());
    const ArchiveState disk = ReadArchive(baseDir);
    ExpectConsistent(disk);
    EXPECT_FALSE(disk.inbox.contains(c.name));
    ASSERT_NE(archived(c.name), nullptr);
    EXPECT_NE(disk.Find(archived(c.name)->ID), nullptr);
  }
}

TEST_F(WatcherTest, FailureThatWillNotPassWaitsForTheNextStart) {
  StartSwept();
  fake.ReplyWith({.status = 401, .body = "bad key"});
  WriteTestFile(in("refused.pdf"), PdfWith("refused"));
  ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in("refused.pdf")); }));
  // Ten times the first retry pause, here two seconds, so a try again would have shown up by now.
  std::this_thread::sleep_for(10 * settings.firstRetryPause);
  // swept.pdf and the one refused try.
  EXPECT_EQ(fake.requestCount(), 2u);
  EXPECT_TRUE(ReadArchive(baseDir).inbox.contains("refused.pdf"));

  // The next start takes it again.
  watcher->Stop();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // Start would otherwise keep the stopped watcher. The new one finds refused.pdf through its
  // sweep, not through an event.
  watcher.reset();
  fake.ReplyWith(FakeAnalysisServer::DefaultReply());
  Start();
  ASSERT_TRUE(Eventually([&] { return processed("refused.pdf"); }));
  EXPECT_EQ(fake.requestCount(), 3u);
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_TRUE(disk.inbox.empty());
}

TEST_F(WatcherTest, TriesAgainNeverHoldUpANewFile) {
  std::atomic<int> slowCalls = 0;
  fake.SetHandler([&](const testing::RecordedRequest& request) {
    // The slow document's content, base64 in the data URL: PdfWith("slow").
    if (request.body.find("JVBERi0xLjQKc2xvdwolJUVPRgo=") != std::string::npos) {
      // The increment yields the old value, so the first call sees 0 and fails, and the calls
      // after it are answered five seconds late.
      if (slowCalls++ == 0) return CannedReply{.status = 500, .body = "first try fails"};
      CannedReply late = FakeAnalysisServer::DefaultReply();
      late.delay = 5s;
      return late;
    }
    return FakeAnalysisServer::DefaultReply();
  });
  StartSwept();
  WriteTestFile(in("slow.pdf"), PdfWith("slow"));
  ASSERT_TRUE(Eventually([&] { return slowCalls.load() == 2; }));  // its try again has begun
  WriteTestFile(in("new.pdf"), PdfWith("new"));
  ASSERT_TRUE(Eventually([&] { return processed("new.pdf"); }));
  // The slow answer is still being held back at this point, so new.pdf must have overtaken it and
  // not merely followed it.
  EXPECT_FALSE(processed("slow.pdf"));
  ASSERT_TRUE(Eventually([&] { return processed("slow.pdf"); }));
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_TRUE(disk.inbox.empty());
  EXPECT_EQ(disk.index.size(), 3u);
}

TEST_F(WatcherTest, ControlCharactersInNamesAndCategoriesAreEscapedInTheLog) {
  // The JSON escapes turn into a real line feed and a real NUL once the reply is parsed. The reply
  // is set before StartSwept, so swept.pdf gets the same category.
  fake.ReplyWith({.body = FakeAnalysisServer::ChatReply(
                      R"({"category":"Bad\nCat\u0000x","summary":"s","full_text":"t"})")});
  StartSwept();
  // The hex escape ends at the dot, which is not a hex digit, so the name holds a line feed and
  // one 0x7f byte.
  const std::string name = "a\nFORGED\x7f.pdf";
  WriteTestFile(in(name), PdfWith("forged"));
  ASSERT_TRUE(Eventually([&] { return logged("Processed: a\\nFORGED\\x7f.pdf -> "); }));

  for (const std::string& entry : logs.entries()) {
    // The one line feed allowed is the one that ends the entry. A second would mean that a name or
    // category had started a log line of its own.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
    EXPECT_EQ(entry.find('\0'), std::string::npos) << entry;
  }
  processor::DocumentRef doc = archived(name);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(logged("Processing: " + inbox + "/a\\nFORGED\\x7f.pdf"));
  EXPECT_TRUE(logged("Processed: a\\nFORGED\\x7f.pdf -> Bad\\nCat\\x00x (" + doc->ID + ")"));
  // The category's folder holds neither the line feed nor the NUL.
  EXPECT_EQ(doc->RecordPath, baseDir + "/records/bad-cat-x/" + doc->ID + ".md");
  std::set<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir + "/records")) {
    folders.insert(entry.path().filename());
  }
  // Both documents share the category, so a single folder is expected.
  EXPECT_EQ(folders, std::set<std::string>{"bad-cat-x"});
  ExpectConsistent(ReadArchive(baseDir));
}

// Counts the analyses under way at the stand-in, each held for `hold`.
class Concurrency {
 public:
  explicit Concurrency(std::chrono::milliseconds hold) : hold_(hold) {}
  // The count is raised before the hold and lowered after it, so calls that overlap in time see
  // one another.
  CannedReply operator()(const testing::RecordedRequest&) {
    const int now = ++inFlight_;
    int seen = most_.load();
    // Raises the maximum without a lock. If another thread gets in first, the failed exchange
    // loads its value into `seen` and the test is made again: with `now` at 3 and a stored 4, the
    // loop ends and the 4 stays.
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(hold_);
    --inFlight_;
    return FakeAnalysisServer::DefaultReply();
  }
  int most() const { return most_.load(); }

 private:
  const std::chrono::milliseconds hold_;
  std::atomic<int> inFlight_ = 0;
  std::atomic<int> most_ = 0;
};

TEST_F(WatcherTest, WorkersAnalyseThatManyFilesAtOnce) {
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    // Shared with the handler, which stays installed beyond this statement. The lambda around it
    // is needed because the atomics make the object itself impossible to copy.
    auto concurrency = std::make_shared<Concurrency>(600ms);
    fake.SetHandler([concurrency](const testing::RecordedRequest& r) { return (*concurrency)(r); });
    settings.workers = workers;
    // All due at the same moment, once the sweep's stillness has passed.
    for (int i = 0; i < 8; ++i) {
      // Name and content both carry the number of workers, so the second round's files are not
      // taken for copies of the first round's.
      WriteTestFile(in("w" + std::to_string(workers) + "-" + std::to_string(i) + ".pdf"),
                    PdfWith("file " + std::to_string(i) + " for " + std::to_string(workers)));
    }
    Start();
    ASSERT_TRUE(Eventually(30s, [&] { return ReadArchive(baseDir).inbox.empty(); }));
    watcher->Stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // Lets the next Start build a watcher with the new number of workers.
    watcher.reset();
    // Tests both bounds: more would exceed the setting, fewer would leave workers idle. With four
    // workers, the eight files of 600 ms fill two rounds.
    EXPECT_EQ(concurrency->most(), workers);
  }
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_EQ(disk.index.size(), 16u);
}

// One refused request per round must hold back the retry of that file and also three new files,
// for which idle workers are at hand.
TEST_F(WatcherTest, ThrottledAnswerHoldsBackEveryWorkerAndEveryRetry) {
  settings.workers = 4;
  // Longer than the fixture's value, because it is also the pause expected when a rate limit names
  // none.
  settings.firstRetryPause = 1500ms;
  struct Case {
    std::string name;
    CannedReply refusal;
    std::chrono::milliseconds pause;  // no analysis starts within it
  };
  const Case cases[] = {
      {"rate limit with a pause",
       {.status = 429, .body = "slow down", .headers = {{"Retry-After", "2"}}},
       2s},
      {"rate limit without one", {.status = 429, .body = "slow down"}, settings.firstRetryPause},
      {"unavailable with a pause",
       {.status = 503, .body = "later", .headers = {{"Retry-After", "2"}}},
       2s},
  };
  StartSwept();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = "first" + std::to_string(round) + ".pdf";
    std::mutex timesMu;
    std::vector<Clock::time_point> times;
    std::atomic<bool> refused = false;
    fake.SetHandler([&](const testing::RecordedRequest&) {
      std::lock_guard lock(timesMu);
      times.push_back(Clock::now());
      // exchange returns the earlier value, so the first request of the round is refused and the
      // later ones are answered.
      return refused.exchange(true) ? FakeAnalysisServer::DefaultReply() : c.refusal;
    });
    WriteTestFile(in(first), PdfWith(first));
    ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in(first)); }));
    // Due long before the pause ends, on workers that are idle.
    for (int i = 0; i < 3; ++i) {
      WriteTestFile(in("next" + std::to_string(round) + "-" + std::to_string(i) + ".pdf"),
                    PdfWith("next " + std::to_string(round) + " " + std::to_string(i)));
    }
    ASSERT_TRUE(Eventually(30s, [&] { return ReadArchive(baseDir).inbox.empty(); }));
    std::lock_guard lock(timesMu);
    // The refused request, the retry of its file and the three new files.
    ASSERT_EQ(times.size(), 5u);
    // Measured from the refusal itself and not between neighbours, since the four later requests
    // may start together once the pause is over.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[0], c.pause) << i;
    ++round;
  }
  EXPECT_EQ(messagesStartingWith("The analysis service asked to hold back: ").size(), 3u);
  ExpectConsistent(ReadArchive(baseDir));
}

// All six files are in place before Start, so the sweep hands the copies to four workers that
// could otherwise analyse the same content side by side.
TEST_F(WatcherTest, OneContentInTheBacklogIsAnalysedOnce) {
  settings.workers = 4;
  auto concurrency = std::make_shared<Concurrency>(300ms);
  fake.SetHandler([concurrency](const testing::RecordedRequest& r) { return (*concurrency)(r); });
  for (const char* name : {"copy1.pdf", "copy2.pdf", "copy3.pdf", "copy4.pdf"}) {
    WriteTestFile(in(name), PdfWith("the same scan"));
  }
  WriteTestFile(in("other1.pdf"), PdfWith("other 1"));
  WriteTestFile(in("other2.pdf"), PdfWith("other 2"));
  Start();
  ASSERT_TRUE(Eventually([&] { return ReadArchive(baseDir).inbox.empty(); }));

  std::vector<std::string> sent;
  for (const testing::RecordedRequest& r : fake.requests()) {
    sent.push_back(FakeAnalysisServer::DocumentIn(r));
  }
  EXPECT_EQ(std::count(sent.begin(), sent.end(), PdfWith("the same scan")), 1);
  // One for the shared content and one for each of the two others.
  EXPECT_EQ(sent.size(), 3u);
  // The three copies that were not analysed are recognised as known, and the inbox is emptied of
  // them too.
  EXPECT_EQ(messagesStartingWith("Already processed: ").size(), 3u);
  // Holding back the copies must not bring the analyses down to one at a time.
  EXPECT_GE(concurrency->most(), 2);
  const ArchiveState disk = ReadArchive(baseDir);
  ExpectConsistent(disk);
  EXPECT_EQ(disk.index.size(), 3u);
}

TEST_F(WatcherTest, AHungCallHoldsOnlyItsOwnFile) {
  // Two files fail at first; then one's next try hangs, and so does the
  // analysis of a new file on the single worker. The other try again goes
  // through beside them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hung = 0;
  std::mutex triedMu;
  std::set<std::string> tried;
  fake.SetHandler([&, released](const testing::RecordedRequest& r) {
    const std::string doc = FakeAnalysisServer::DocumentIn(r);
    bool again = false;
    {
      std::lock_guard lock(triedMu);
      // insert reports false when the content was there already, which marks this call as a later
      // try. The lock ends with the block, because a handler that kept it while hanging would stop
      // all the others.
      again = !tried.insert(doc).second;
    }
    const bool failsFirst = doc == PdfWith("hangs") || doc == PdfWith("goes");
    if (failsFirst && !again) return CannedReply{.status = 500, .body = "first fails"};
    if (doc == PdfWith("hangs") || doc == PdfWith("new")) {
      ++hung;
      released.wait();
    }
    return FakeAnalysisServer::DefaultReply();
  });
  settings.firstRetryPause = 2s;  // the three are under way before a try again
  StartSwept();
  WriteTestFile(in("hangs.pdf"), PdfWith("hangs"));
  ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in("hangs.pdf")); }));
  WriteTestFile(in("goes.pdf"), PdfWith("goes"));
  ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in("goes.pdf")); }));
  WriteTestFile(in("new.pdf"), PdfWith("new"));
  // The retry of hangs.pdf and the first analysis of new.pdf are both stuck now, so goes.pdf can
  // finish only if it depends on neither.
  ASSERT_TRUE(Eventually([&] { return hung.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return processed("goes.pdf"); }));
  // The run logs its file processed a moment before the watcher takes it
  // off the files under analysis.
  auto analysing = [&] {
    std::set<std::string> names;
    for (const AnalysingFile& f : watcher->Snapshot().analysing) names.insert(f.name);
    return names;
  };
  EXPECT_TRUE(Eventually([&] { return !analysing().contains("goes.pdf"); }));
  EXPECT_EQ(analysing(), (std::set<std::string>{"hangs.pdf", "new.pdf"}));
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return ReadArchive(baseDir).inbox.empty(); }));
  ExpectConsistent(ReadArchive(baseDir));
}

// The cap is one second and the server asks for an hour. The hour must win, both for the file's
// next try and for the pause of the whole service.
TEST_F(WatcherTest, RetryAfterLongerThanTheCapIsKeptAsAsked) {
  settings.maxRetryPause = 1s;
  StartSwept();
  fake.ReplyWith(
      {.status = 429, .body = "come back in an hour", .headers = {{"Retry-After", "3600"}}});
  WriteTestFile(in("later.pdf"), PdfWith("later"));
  ASSERT_TRUE(Eventually([&] { return logged("Failed to process " + in("later.pdf")); }));
  // The next try is noted a moment after the log line: the hour asked is
  // counted from a time after the status holds it.
  InboxStatus status;
  ASSERT_TRUE(Eventually([&] {
    status = watcher->Snapshot();
    return status.failed.size() == 1 && status.failed[0].nextTry;
  }));
  const auto asked = std::chrono::system_clock::now() + 3600s;
  // `asked` is computed after the status was read, so it is an upper bound. The ten seconds below
  // it allow for the time between the refusal and this line.
  EXPECT_GE(*status.failed[0].nextTry, asked - 10s);
  EXPECT_LE(*status.failed[0].nextTry, asked);
  ASSERT_TRUE(status.pausedUntil);
  EXPECT_GE(*status.pausedUntil, asked - 10s);
  // Well past the cap, nothing was tried again.
  std::this_thread::sleep_for(2 * settings.maxRetryPause);
  EXPECT_EQ(fake.requestCount(), 2u);
}

// The service binary, with a data root of its own.
class BinaryWatcherTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, which is where the service looks for its documents
  // folder.
  ServiceProcess::Environment env() const {
    return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  }
  TempDir home;
  const std::string inbox = home / "documents/inbox";
};

TEST_F(BinaryWatcherTest, DroppedFileReachesThePipelineAndSigtermStopsWithStatusZero) {
  ServiceProcess service(env());
  // Waiting for this line makes sure that the inbox is being watched before the file is dropped.
  ASSERT_TRUE(service.WaitForLog("Watching ~/documents/inbox/", 10s)) << service.output();
  const std::string path = inbox + "/scan.pdf";
  WriteTestFile(path, PdfWith("scan"));

  EXPECT_TRUE(service.WaitForLog("Processing: " + path + "\n", 15s)) << service.output();
  // No analysis service can be reached from the tests.
  EXPECT_TRUE(service.WaitForLog("Failed to process " + path + ": Kimi analysis failed: ", 150s))
      << service.output();
  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(10s), 0) << service.output();
  EXPECT_NE(service.output().find("Shutting down..."), std::string::npos);
  // The failed file is left in the inbox when the service shuts down.
  EXPECT_TRUE(Exists(path));
}

TEST_F(BinaryWatcherTest, RegularFileAtTheInboxPathIsLoggedAndTheServiceKeepsRunning) {
  // The path exists but is not a directory: reading it fails, while registering it for watching
  // does not, so the service carries on.
  WriteTestFile(inbox, "a file, not a directory");
  ServiceProcess service(env());
  EXPECT_TRUE(service.WaitForLog("Failed to read inbox: open " + inbox + ": not a directory", 10s))
      << service.output();
  EXPECT_TRUE(service.WaitForLog("Watching ~/documents/inbox/", 10s)) << service.output();
  // No exit status within 300 ms means that the process is still alive.
  EXPECT_EQ(service.WaitExit(300ms), std::nullopt) << service.output();
  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(10s), 0) << service.output();
}

TEST_F(BinaryWatcherTest, InboxThatCannotBeWatchedEndsStartUpWithStatusOne) {
  // With a file in place of the data root, the inbox below it cannot be made or registered.
  WriteTestFile(home / "documents", "a file where the data root should be");
  ServiceProcess service(env());
  EXPECT_EQ(service.WaitExit(10s), 1) << service.output();
  EXPECT_NE(service.output().find("Failed to start watcher: not a directory\n"), std::string::npos)
      << service.output();
  // The watcher's failure must end start-up before the API server is announced.
  EXPECT_EQ(service.output().find("API server starting"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace tessaly::watcher
