#include "watcher/candidate.h"

namespace tessaly::watcher {

Clock::time_point DueAt(const Candidate& candidate, const Waits& waits) {
  if (candidate.wait == WaitReason::kIncomplete) return candidate.since + waits.incompleteWait;
  return candidate.since + (candidate.complete ? waits.settlePause : waits.openStillness);
}

Judgement Judge(const Candidate& candidate, const Observation& seen, const Waits& waits) {
  Candidate next = candidate;
  auto waitAgain = [&](WaitReason why) {
    next.wait = why;
    next.since = seen.now;
    return Judgement{.verdict = Verdict::kKeep, .candidate = next};
  };
  if (!seen.shape) return {.verdict = Verdict::kDrop};  // gone before it was taken
  if (seen.shape != candidate.shape) {
    // Changed without a word from the notifier: wait again from now.
    next.shape = seen.shape;
    return waitAgain(WaitReason::kWritten);
  }
  if (seen.shape->size == 0) {
    // An empty file is one whose writer has not started: look again later.
    next.complete = false;
    return waitAgain(WaitReason::kEmpty);
  }
  if (seen.alreadyTried) return {.verdict = Verdict::kDrop};
  if (seen.writers == Writers::kSome) {
    // Its writer is not done, whether or not it writes now; its close
    // brings an event, and it is looked at again after the longer time.
    next.complete = false;
    return waitAgain(WaitReason::kWritten);
  }
  if (seen.endLooksWhole == false) {
    if (seen.now - candidate.since < waits.incompleteWait) {
      // Waits for the rest, or for the incomplete wait to end.
      next.wait = WaitReason::kIncomplete;
      return {.verdict = Verdict::kKeep, .candidate = next};
    }
    return {.verdict = Verdict::kQueue, .incomplete = true};
  }
  return {.verdict = Verdict::kQueue};
}

}  // namespace tessaly::watcher
