/*
 * Works out when a file is next to be rewritten and holds a thread until then. The due time is
 * computed afresh after each wake, so early wakes do no harm and a new change can move it.
 */
#include "processor/rewrite_schedule.h"

#include <algorithm>

namespace tessaly::processor {

std::optional<RewriteClock::TimePoint> NextRewrite(const RewriteClock& clock,
                                                   const RewriteSettings& settings) {
  if (!clock.firstPending) return std::nullopt;
  // With the default settings, a single change at 0 s is due at 1 s; changes every 500 ms keep
  // pushing that back until the 30 s limit decides.
  auto due = std::min(clock.lastChange + settings.rest, *clock.firstPending + settings.longest);
  if (clock.failedAt) due = std::max(due, *clock.failedAt + settings.longest);
  return due;
}

bool WaitUntilRewriteDue(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         const RewriteClock& clock, const RewriteSettings& settings,
                         const bool& stopping) {
  while (!stopping) {
    const std::optional<RewriteClock::TimePoint> due = NextRewrite(clock, settings);
    if (!due) {
      changed.wait(lock);
    } else if (*due > std::chrono::steady_clock::now()) {
      changed.wait_until(lock, *due);
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace tessaly::processor
