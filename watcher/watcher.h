// The inbox watcher: hands every supported file that appears in the inbox to
// the pipeline once its writer is done with it and it is whole, at start the
// files already lying there, and tries again later the files whose run failed
// for a reason that may pass. It tells what it is doing with each file
// (Snapshot), tries failed files again on request and removes refused or
// failed ones.
//
// Threads: Watch() runs in the caller's thread, which reads the notifier and
// judges the files; it never runs the pipeline itself. It starts the workers
// (Settings::workers), which take the files that are due one at a time each,
// in the order they became due, and the retry workers
// (Settings::retryWorkers), which run the tries again beside the new files
// and beside each other; it ends them all before it returns, each after the
// run it is in. Stop(), Snapshot(), RetryNow() and Remove() may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "processor/processor.h"
#include "watcher/candidate.h"
#include "watcher/candidate_queue.h"
#include "watcher/inbox_status.h"
#include "watcher/notifier.h"

namespace tessaly::watcher {

// How long a file closed after writing, or moved in whole, must hold still
// (size and modification time) before it is taken.
inline constexpr std::chrono::milliseconds kSettlePause{500};
// How long a file must hold still when nothing says that its writer is done:
// one found by the start-up sweep, or one still written to. A file that some
// process holds open for writing waits as long again before it is looked at
// once more.
inline constexpr std::chrono::milliseconds kOpenStillness{5000};
// How long a PDF, PNG or JPEG whose end does not look like the end of such a
// file must hold still before it is taken anyway, as the damaged file it then
// seems to be.
inline constexpr std::chrono::milliseconds kIncompleteWait{2 * 60 * 1000};
// The pause before the first try again; each later pause doubles, up to the
// cap. A longer pause that the analysis service asks for is kept as asked.
inline constexpr std::chrono::milliseconds kFirstRetryPause{10000};
inline constexpr std::chrono::milliseconds kMaxRetryPause{30 * 60 * 1000};
// How many tries again may run at once.
inline constexpr int kRetryWorkers = 4;

struct Settings {
  std::chrono::milliseconds settlePause = kSettlePause;
  std::chrono::milliseconds openStillness = kOpenStillness;
  std::chrono::milliseconds incompleteWait = kIncompleteWait;
  std::chrono::milliseconds firstRetryPause = kFirstRetryPause;
  std::chrono::milliseconds maxRetryPause = kMaxRetryPause;
  // How many new files are analysed at once; with one, each waits for the
  // one before it. At least 1.
  int workers = 1;
  // How many tries again run at once, beside the new files. At least 1.
  int retryWorkers = kRetryWorkers;
  // Told whenever what Snapshot() shows may have changed, on any of the
  // watcher's threads, at times with its locks held: it must not block nor
  // call the watcher. May be empty.
  std::function<void()> onStatusChange;
};

class Watcher {
 public:
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Sweeps the inbox once (entries in byte order of their names, directories
  // skipped), then hands over each supported entry created in or moved into
  // the inbox once its writer is done: after a close or a move-in and the
  // settle pause of stillness, or else after the longer stillness; and never
  // while some process holds it open for writing, as far as the kernel tells
  // (see OpenWriters). An empty file waits until it has content. A file that
  // does not look whole (see LooksWhole) waits until it
  // changes, or is handed over with a warning in the log once it has held
  // still for the incomplete wait. A file handed over waits for a free
  // worker. A run that failed for a reason that may pass is tried again with
  // growing pauses (at least what the analysis service asked for), without
  // these checks; other failures wait for the next start. When the analysis
  // service asks every caller to hold back (Error::throttled), no run starts
  // until the pause it named, or the first retry pause, is over. Returns
  // after Stop(), or when the inbox is deleted or moved away, once the runs
  // under way have ended.
  void Watch();

  // Makes Watch() return wherever it waits, as soon as the runs under way
  // end, without waiting for them itself, and closes the notifier. Once.
  void Stop();

  // What the watcher is doing with each file of the inbox now, from its own
  // state and one listing of the inbox (an unsupported entry that is not a
  // directory nor a dot-name is refused; a supported one the watcher holds
  // no state for waits for the next start).
  InboxStatus Snapshot();

  // Makes failed files due at once, whatever their failure: the one called
  // `name` in the inbox, or every failed file when `name` is empty. A pause
  // the analysis service asked for still holds. Returns the names made due,
  // in byte order. Fails with ENOENT ("no failed file <name> in the inbox")
  // when `name` names no failed file.
  Result<std::vector<std::string>> RetryNow(std::string_view name = {});

  // Moves the entry `name` of the inbox into the trash
  // (Processor::TrashInboxFile), when it is refused (an unsupported type) or
  // failed, and only the version that failed; gives its trash entry. Fails
  // with EINVAL for a name that is not one entry's (empty, ".", "..", with
  // '/' or NUL, longer than a file name may be); EPERM for a dot-name (the service's temporary
  // uploads among them); EXDEV for a symbolic link to a file that is not directly in the inbox;
  // EISDIR for a directory; ENOENT when there is no such entry; EBUSY when the file is waiting,
  // being analysed, or changed since it failed; else with the failure of the move.
  Result<processor::InboxTrashEntry> Remove(std::string_view name);

 private:
  friend Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                              Settings settings);

  Watcher(processor::Processor* proc, std::unique_ptr<Notifier> notifier, std::string inbox,
          Settings settings);

  // A file handed over, waiting for a free worker.
  struct Queued {
    std::string path;
    Clock::time_point since;
  };
  // A run of the pipeline under way.
  struct Run {
    int tries = 0;  // earlier runs of this file that failed
    Clock::time_point since;
    bool replaced = false;  // a new version arrived, or the file went, meanwhile
  };
  // A failed run that waits for its next try.
  struct Failure {
    FileIdentity file;  // the version that failed; another one is a new file
    std::string reason;
    int tries = 0;                         // failed runs so far
    std::optional<Clock::time_point> due;  // nothing: at the next start
  };

  // Makes every supported entry of the inbox that is not a directory a
  // candidate that must hold still for the longer time.
  void processExisting();
  void onEvent(const Event& event);
  // Hands the candidates that are due to the workers; returns when the next
  // one will be due.
  std::optional<Clock::time_point> takeDue();
  // What is seen of the file at `path` now, for Judge.
  Observation observe(const std::string& path);
  // Picks up the uploads that the pipeline left in the inbox after a failed run.
  void absorbFailedUploads();
  // Whether `file` at `path` is a version that already had its run.
  bool alreadyTried(const std::string& path, const std::optional<FileIdentity>& file);
  // Runs the pipeline on `path`, which the caller entered in `running` with
  // `tries` earlier failed runs; logs a failure and records it.
  void run(const std::string& path, int tries);
  // The pause before the try that follows `tries` failed ones: the first
  // pause, doubled for each further failed try, capped; never shorter than
  // the analysis service asked for.
  std::chrono::milliseconds retryPause(int tries,
                                       std::optional<std::chrono::seconds> retryAfter) const;
  // Holds back every run for what the analysis service asked (the first
  // retry pause when it named no time). Called with mu held.
  void holdBackLocked(std::optional<std::chrono::seconds> retryAfter);
  // Takes `path` out of the queue and marks a run of it as replaced. Called
  // with mu held.
  void supersedeLocked(const std::string& path);
  // The loops of the workers and of the retry workers.
  void workLoop();
  void retryLoop();

  bool stopped();
  // Tells Settings::onStatusChange, if set.
  void statusChanged() const;

  // Set once at construction. The notifier is read by the Watch() thread and
  // closed by Stop().
  processor::Processor* const proc;  // not owned; outlives the watcher
  const std::unique_ptr<Notifier> notifier;
  const std::string inbox;
  const Settings settings;
  const Waits waits;  // of the settings

  // Used by the Watch() thread only.
  uint64_t arrivals = 0;
  // Uploads archived while the index could not be saved, as they were left:
  // the next start takes them.
  std::map<std::string, FileIdentity> leftForNextStart;
  std::vector<std::thread> workers;  // the workers and the retry workers

  // Shared by every thread. A file that moves between the candidates and the
  // workers' files moves with both locks held, taken together
  // (std::scoped_lock), and Snapshot() takes both, so that it sees each file
  // in one place.
  //
  // candidatesMu guards the candidates, which the Watch() thread changes and
  // Snapshot() reads.
  std::mutex candidatesMu;
  CandidateQueue candidates;
  // mu guards what the workers share: the files handed over to them (queued,
  // under way and failed), the pause the analysis service asked for, and the
  // stop; `changed` waits on it.
  std::mutex mu;
  std::condition_variable changed;          // notified on stop and whenever work may start
  bool stop = false;                        // Stop() was called, or the inbox went
  std::deque<Queued> queue;                 // in the order they became due
  std::map<std::string, Run> running;       // by path
  std::map<std::string, Failure> failures;  // by path
  Clock::time_point heldBackUntil;          // no run starts before
};

// A watcher over `inbox`. Creates the inbox with its missing parents (0755;
// a failure is ignored) and registers it with a new notifier. Fails when the
// notifier cannot be created or the inbox cannot be registered; the text is
// the operating system's message alone ("no such file or directory").
Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                     Settings settings = {});

}  // namespace tessaly::watcher
