// The inbox watcher: hands every supported file that appears in the inbox to
// the pipeline once its writer is done with it and it is whole, at start the
// files already lying there, and tries again later the files whose run failed
// for a reason that may pass.
//
// Watch() runs in one thread, which handles new files strictly one after
// another; it starts a second thread of its own for the tries again, so that
// those never hold up a new file, and ends it before it returns. Stop() is the
// only call meant for another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/file.h"
#include "processor/processor.h"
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
// cap.
inline constexpr std::chrono::milliseconds kFirstRetryPause{10000};
inline constexpr std::chrono::milliseconds kMaxRetryPause{30 * 60 * 1000};

struct Settings {
  std::chrono::milliseconds settlePause = kSettlePause;
  std::chrono::milliseconds openStillness = kOpenStillness;
  std::chrono::milliseconds incompleteWait = kIncompleteWait;
  std::chrono::milliseconds firstRetryPause = kFirstRetryPause;
  std::chrono::milliseconds maxRetryPause = kMaxRetryPause;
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
  // (see OpenWriters). An empty file waits until it has content. A PDF, PNG or
  // JPEG whose end does not look whole (see EndLooksWhole) waits until it
  // changes, or is handed over with a warning in the log once it has held
  // still for the incomplete wait. A run that failed for a reason that may
  // pass is tried again with growing pauses (at least what the analysis
  // service asked for), without these checks; other failures wait for the
  // next start. Returns after Stop(), or when the inbox is deleted or moved
  // away.
  void Watch();

  // Makes Watch() return at once wherever it waits, without waiting for a
  // file it is processing, and closes the notifier. Safe to call from any
  // thread, once.
  void Stop();

 private:
  friend Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                              Settings settings);

  Watcher(processor::Processor* proc, std::unique_ptr<Notifier> notifier, std::string inbox,
          Settings settings);

  // A file that appeared and waits until it may be taken.
  struct Candidate {
    bool complete = false;                        // closed after writing, or moved in
    bool looksIncomplete = false;                 // its end did not look whole when due
    std::chrono::steady_clock::time_point since;  // last seen to change
    std::optional<FileIdentity> shape;            // as last seen
    uint64_t order = 0;                           // arrival, for ties
  };
  // A failed run waiting for its next try.
  struct Retry {
    FileIdentity file;  // the version that failed; another one is a new file
    int tries = 0;      // failed tries so far
    std::chrono::steady_clock::time_point due;
  };

  // Makes every supported entry of the inbox that is not a directory a
  // candidate that must hold still for the longer time.
  void processExisting();
  void onEvent(const Event& event);
  // Takes the candidates that are due; returns when the next one will be.
  std::optional<std::chrono::steady_clock::time_point> takeDue();
  // Picks up the uploads that the pipeline left in the inbox after a failed run.
  void absorbFailedUploads();
  // Whether `file` at `path` is a version that already had its run.
  bool alreadyTried(const std::string& path, const std::optional<FileIdentity>& file);
  // Runs the pipeline on `path`, logs a failure, and schedules a try again
  // when it may pass; `tries` counts the earlier failed tries.
  void processFile(const std::string& path, int tries);
  void scheduleRetry(const std::string& path, int tries, const Error& failure);
  // The pause before the try that follows `tries` failed ones: the first
  // pause, doubled for each further failed try, capped; never shorter than
  // the analysis service asked for (and that capped too).
  std::chrono::milliseconds retryPause(int tries,
                                       std::optional<std::chrono::seconds> retryAfter) const;
  // The retry thread's loop.
  void retryLoop();

  bool stopped();

  // Set once at construction. proc and inbox are used by the Watch() thread
  // and the retry thread; the notifier is read by the Watch() thread and
  // closed by Stop().
  processor::Processor* const proc;  // not owned; outlives the watcher
  const std::unique_ptr<Notifier> notifier;
  const std::string inbox;
  const Settings settings;

  // Used by the Watch() thread only.
  std::map<std::string, Candidate> candidates;
  uint64_t arrivals = 0;
  // Failed uploads that wait for the next start, as they were left.
  std::map<std::string, FileIdentity> leftForNextStart;
  std::thread retrier;

  // Shared by the Watch() thread, the retry thread and Stop().
  std::mutex mu;
  std::condition_variable changed;       // notified on stop and on a new retry
  bool stop = false;                     // guarded by mu
  std::map<std::string, Retry> retries;  // guarded by mu
  std::string retrying;                  // the path being tried again, guarded by mu
  bool retryReplaced = false;            // a new version of `retrying` arrived; guarded by mu
};

// A watcher over `inbox`. Creates the inbox with its missing parents (0755;
// a failure is ignored) and registers it with a new notifier. Fails when the
// notifier cannot be created or the inbox cannot be registered; the text is
// the operating system's message alone ("no such file or directory").
Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                     Settings settings = {});

}  // namespace tessaly::watcher
