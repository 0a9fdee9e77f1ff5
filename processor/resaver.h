// Index saves tried again, and the steps that wait for a save. When a commit
// to the index fails (its journal line could not be flushed), what depends
// on it waits here instead of for the next start: an input that leaves the
// inbox only once the disk holds its document (Catalogue::Saved: a journal
// line or a rewritten index), a change that is settled only once the index
// holds the state it settles to. A thread of the Resaver's own saves the catalogue again after a
// pause, and runs each waiting step once a save holds the catalogue version
// it waits for, whichever save that is. The same thread tries again the
// steps that failed, one per document ID, with pauses that grow: the
// settling of a change whose files could not yet be made to agree with the
// index. GET /status lists those (Retrying).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "processor/catalogue.h"
#include "processor/claims.h"

namespace tessaly::processor {

// The pause before the first try again; each later pause doubles, up to the
// cap: the pauses of a failed analysis.
inline constexpr std::chrono::milliseconds kFirstSavePause{10000};
inline constexpr std::chrono::milliseconds kMaxSavePause{30 * 60 * 1000};

struct ResaveSettings {
  std::chrono::milliseconds firstPause = kFirstSavePause;
  std::chrono::milliseconds maxPause = kMaxSavePause;
};

// A step that failed and waits to be tried again.
struct RetryingStep {
  std::string id;     // the document ID it works on
  std::string what;   // what it does, as the log names it: "complete a change of <ID>"
  std::string error;  // what its last try failed with
  int tries = 0;      // how many tries failed
  std::chrono::system_clock::time_point nextTry;  // when it is tried next (it may be now)
};

// One Resaver exists per Processor, which owns it and stops it before the
// pieces its steps use go. Every public operation may be called from several
// threads at once; the steps run on the Resaver's thread, one at a time,
// which it starts when the first step arrives. The catalogue and the claims
// are not owned.
class Resaver {
 public:
  Resaver(Catalogue& catalogue, Claims& claimedIds, ResaveSettings settings);
  ~Resaver();
  Resaver(const Resaver&) = delete;
  Resaver& operator=(const Resaver&) = delete;

  // What a step does; a failure is logged ("Failed to <what>: ...; trying
  // again in 10 s") and the step tried again after a pause.
  using Step = std::function<Status()>;

  // Runs `step` on the Resaver's thread, holding the claim on `id`, once the
  // index on disk holds catalogue version `version` (Catalogue::Saved; at
  // once when it does already). While it does not, the catalogue is saved
  // again after the first pause, then after doubled pauses up to the cap,
  // each failure logged with the time of the next try. `what` names the step
  // in the log.
  void After(uint64_t version, std::string id, std::string what, Step step);

  // Runs `step`, whose work has just failed with `failure`, on the Resaver's
  // thread after a pause, holding the claim on `id`, and not before the
  // index on disk holds catalogue version `version` (saved again as for
  // After). One such step is kept per ID: a Retry for an ID whose step waits
  // replaces that step and counts its tries on, so that however a step is
  // tried, here or by its caller, each failure doubles the pause (from the
  // first pause up to the cap). A step that fails again stays, with its
  // failure, until it succeeds or is dropped. Logs the failure with the
  // pause before the next try.
  void Retry(std::string id, std::string what, const Error& failure, Step step,
             uint64_t version = 0);

  // Drops the step that Retry keeps for `id`, if there is one: what it was to
  // do is done. May be called from within that step.
  void Drop(std::string_view id);

  // The steps that Retry keeps, the one due first first.
  std::vector<RetryingStep> Retrying() const;

  // Looks at the waiting steps again: for the catalogue to call after each
  // save that succeeded.
  void Saved();

  // Ends the thread, after the step or save it is in. The steps left are
  // dropped: what they stood for is seen to at the next start (an input left
  // in the inbox is archived, a change's mark is settled). Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    uint64_t version;
    std::string id;
    std::string what;
    Step step;
    bool retried = false;  // kept by Retry: one per ID, listed by Retrying
    std::string error;     // the last failure
    int failures = 0;      // failed tries so far
    Clock::time_point due;
    uint64_t number = 0;    // tells the step apart while it runs
    bool running = false;   // the loop runs (a copy of) its step
    bool replaced = false;  // Retry replaced it while it ran
  };

  // The pause after `failures` failed tries.
  std::chrono::milliseconds pause(int failures) const;
  // Has the loop save the catalogue again after the first pause, unless it
  // will already. Requires mu.
  void saveLater();
  // Adds a step, starting the thread when it is the first. Requires mu.
  void add(Waiting waiting);
  void loop();

  // Set once at construction.
  Catalogue& catalogue;
  Claims& claimedIds;
  const ResaveSettings settings;

  mutable std::mutex mu;
  std::condition_variable changed;  // notified on a new step, a save and Stop
  bool stopping = false;            // guarded by mu
  bool poked = false;               // a step arrived or a save succeeded since the loop
                                    // last looked; guarded by mu
  std::vector<Waiting> waiting;     // guarded by mu
  uint64_t numbered = 0;            // the last Waiting::number given; guarded by mu
  // While a step waits for a version that is not saved: the failed saves so
  // far and when the next save is tried. Guarded by mu.
  int failedSaves = 0;
  std::optional<Clock::time_point> nextSave;
  std::thread thread;  // started by the first After; guarded by mu
};

}  // namespace tessaly::processor
