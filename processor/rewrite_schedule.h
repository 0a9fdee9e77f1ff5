// When a file that is kept from memory (the index, the ledger) is rewritten
// whole in the background: once changes have rested a while, and at least
// every so often while they keep coming. The changes themselves are durable
// before that, in a journal beside the file; the rewrite only brings the
// file up to date.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tessaly::processor {

// Rewritten once changes have rested for `rest`, and at least every
// `longest` while they keep coming.
struct RewriteSettings {
  std::chrono::milliseconds rest{1000};
  std::chrono::milliseconds longest{30000};
};

// What the rewriting knows: when the first change that the file does not
// hold yet was made durable (nothing when it holds them all), when the last
// one was, and when the last rewrite failed, if it did.
struct RewriteClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::optional<TimePoint> firstPending;
  TimePoint lastChange;
  std::optional<TimePoint> failedAt;
};

// When the next rewrite is due: nothing while the file holds every change;
// after a failure not before `longest` has passed.
std::optional<RewriteClock::TimePoint> NextRewrite(const RewriteClock& clock,
                                                   const RewriteSettings& settings);

// For a rewriting thread: waits on `changed`, with `lock` (the mutex that
// guards `clock` and `stopping`) held, until a rewrite is due or `stopping`
// is set. True when a rewrite is due, false once stopping.
bool WaitUntilRewriteDue(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         const RewriteClock& clock, const RewriteSettings& settings,
                         const bool& stopping);

}  // namespace tessaly::processor
