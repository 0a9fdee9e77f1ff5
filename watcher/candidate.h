// A file that appeared in the inbox and waits until it may be taken, and the
// one rule of when it is: Judge, a plain function of the candidate and of what
// was seen of its file when it came due. Plain values, safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/file.h"
#include "watcher/inbox_status.h"
#include "watcher/writers.h"

namespace tessaly::watcher {

using Clock = std::chrono::steady_clock;

struct Candidate {
  WaitReason wait = WaitReason::kStillness;  // what it waits for, as last judged
  bool complete = false;                     // closed after writing, or moved in
  Clock::time_point since;                   // last seen to change
  std::optional<FileIdentity> shape;         // as last seen
  uint64_t order = 0;                        // arrival, for ties
};

// How long a candidate holds still before it is looked at (see Settings).
struct Waits {
  std::chrono::milliseconds settlePause;
  std::chrono::milliseconds openStillness;
  std::chrono::milliseconds incompleteWait;
};

// When `candidate` is next looked at: after the settle pause of stillness
// when its writer closed it or it was moved in, after the incomplete wait when
// its end did not look whole, else after the longer stillness.
Clock::time_point DueAt(const Candidate& candidate, const Waits& waits);

// What was seen of a candidate's file when it came due.
struct Observation {
  Clock::time_point now;
  std::optional<FileIdentity> shape;  // nothing: the file is gone
  bool alreadyTried = false;          // this version already had its run
  Writers writers = Writers::kNone;
  std::optional<bool> endLooksWhole;  // nothing: its tail could not be read
};

enum class Verdict {
  kKeep,   // it waits again, as the judgement's candidate
  kDrop,   // it is no candidate any more
  kQueue,  // it is handed to the workers
};

struct Judgement {
  Verdict verdict = Verdict::kKeep;
  Candidate candidate;      // as it waits on, for kKeep
  bool incomplete = false;  // for kQueue: taken although its end does not look whole
};

// The judgement of a due candidate. A file that is gone, or whose version
// already had its run, is dropped. One that changed since it was last seen,
// is empty, or is held open for writing waits again from now (an empty one
// or one held open as not complete). A PDF, PNG or JPEG whose end does not
// look whole waits for the rest until it has held still for the incomplete
// wait, and is then taken anyway. Everything else is taken; a tail that
// cannot be read is left to the pipeline to report.
Judgement Judge(const Candidate& candidate, const Observation& seen, const Waits& waits);

}  // namespace tessaly::watcher
