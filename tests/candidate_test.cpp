/*
 * Checks when a watched file is taken for processing, and which waiting file is looked at next.
 * Judge gets a candidate, what is seen of its file now and the waiting times, and answers with a
 * verdict; for a file that is kept it also returns the updated candidate, from which DueAt gives
 * the time of the next look. CandidateQueue orders candidates by the same due times. Files and
 * clocks are played by plain values, so no test sleeps or touches the disk.
 */
#include "watcher/candidate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "watcher/candidate_queue.h"

namespace tessaly::watcher {
namespace {

using namespace std::chrono_literals;

// Three clearly different times, so that a due time shows which one was applied: 500ms for a
// complete file, 5s for one not known to be complete, 120s for one whose end does not look whole.
const Waits kWaits{.settlePause = 500ms, .openStillness = 5s, .incompleteWait = 120s};

// The inode stays the same, so two shapes differ by size or by modification time alone.
FileIdentity Shape(off_t size, long mtime = 1) {
  FileIdentity shape;
  shape.ino = 7;
  shape.size = size;
  shape.mtime.tv_sec = mtime;
  return shape;
}

// What the file looks like when judged, beside the shape the candidate last saw.
enum class Seen { kSame, kChanged, kGone };

// One row of the table, filled by position, so the order of the fields matters. Rows that queue or
// drop end after "incomplete"; what follows is read for kept candidates only.
struct JudgeCase {
  std::string name;
  // The candidate, last seen with Shape(size).
  WaitReason wait;
  // Chooses the pause while waiting for stillness: 500ms when true, 5s when false.
  bool complete;
  std::chrono::milliseconds age;  // since it was last seen to change
  off_t size;
  // What is seen now.
  Seen seen;
  bool alreadyTried;
  Writers writers;
  // Empty when the end could not be read, which does not hold the file back.
  std::optional<bool> endLooksWhole;
  // The judgement.
  Verdict verdict;
  bool incomplete;  // for kQueue
  // For kKeep only: the kept candidate.
  WaitReason nextWait;
  bool nextComplete;
  bool restarted;  // it waits again from now
  // When the kept candidate is due, from now.
  std::chrono::milliseconds dueIn;
};

std::string Describe(const JudgeCase& c) { return "case \"" + c.name + "\""; }

// The cases also fix which finding wins when several hold. A file that changed or is empty is kept
// even if tried before; one tried before is dropped even while held open; one held open is kept
// before its end counts. Only a file that passes all of these is queued or waits as incomplete.
TEST(WatcherJudgeTest, DecidesWhenEachFileIsTaken) {
  using enum WaitReason;
  using enum Verdict;
  const Writers none = Writers::kNone, some = Writers::kSome, unknown = Writers::kUnknown;
  // The wait for a whole end runs from the last change, not from the judgement: at an age of 600ms
  // the file is due in 119.4s, at 120s less 1ms it is due in 1ms, and at 120s it is queued with
  // the warning. A change, an empty file or an open writer starts the wait again from now.
  const JudgeCase cases[] = {
      // name, wait, complete, age, size, seen, tried, writers, whole,
      //   verdict, incomplete[, nextWait, nextComplete, restarted, dueIn]
      {"closed and still is taken", kStillness, true, 600ms, 100, Seen::kSame, false, none, true,
       kQueue, false},
      {"found at start and still is taken", kStillness, false, 5s, 100, Seen::kSame, false, none,
       true, kQueue, false},
      {"writers the kernel cannot tell of do not hold it", kStillness, true, 600ms, 100,
       Seen::kSame, false, unknown, true, kQueue, false},
      {"a tail that cannot be read is left to the pipeline", kStillness, true, 600ms, 100,
       Seen::kSame, false, none, std::nullopt, kQueue, false},
      {"gone is dropped", kStillness, true, 600ms, 100, Seen::kGone, false, none, std::nullopt,
       kDrop, false},
      {"the version that already had its run is dropped", kStillness, true, 600ms, 100, Seen::kSame,
       true, none, true, kDrop, false},
      {"changed unseen waits the longer time from now", kStillness, false, 5s, 100, Seen::kChanged,
       false, none, true, kKeep, false, kWritten, false, true, 5s},
      {"changed unseen after a close keeps the settle pause", kStillness, true, 600ms, 100,
       Seen::kChanged, false, none, true, kKeep, false, kWritten, true, true, 500ms},
      {"changed unseen is judged before it is dropped as tried", kStillness, true, 600ms, 100,
       Seen::kChanged, true, none, true, kKeep, false, kWritten, true, true, 500ms},
      {"empty waits for content", kStillness, true, 600ms, 0, Seen::kSame, false, none, true, kKeep,
       false, kEmpty, false, true, 5s},
      {"empty waits even when tried before", kStillness, true, 600ms, 0, Seen::kSame, true, none,
       true, kKeep, false, kEmpty, false, true, 5s},
      {"held open for writing waits the longer time", kStillness, true, 600ms, 100, Seen::kSame,
       false, some, true, kKeep, false, kWritten, false, true, 5s},
      {"tried before is dropped even while held open", kStillness, true, 600ms, 100, Seen::kSame,
       true, some, true, kDrop, false},
      {"held open is judged before its end", kStillness, true, 600ms, 100, Seen::kSame, false, some,
       false, kKeep, false, kWritten, false, true, 5s},
      {"an end that does not look whole waits from when it last changed", kStillness, true, 600ms,
       100, Seen::kSame, false, none, false, kKeep, false, kIncomplete, true, false, 120s - 600ms},
      {"still incomplete just before its wait waits on", kIncomplete, true, 120s - 1ms, 100,
       Seen::kSame, false, none, false, kKeep, false, kIncomplete, true, false, 1ms},
      {"incomplete for the whole wait is taken with a warning", kIncomplete, true, 120s, 100,
       Seen::kSame, false, none, false, kQueue, true},
      {"incomplete that became whole is taken", kIncomplete, true, 120s, 100, Seen::kSame, false,
       none, true, kQueue, false},
  };
  // A fixed time, an hour past the clock's zero, so that taking off the largest age of 120s stays
  // above it.
  const Clock::time_point now = Clock::time_point{} + 1h;
  for (const JudgeCase& c : cases) {
    const Candidate candidate{.wait = c.wait,
                              .complete = c.complete,
                              .since = now - c.age,
                              .shape = Shape(c.size),
                              .order = 3};
    Observation seen{.now = now,
                     .alreadyTried = c.alreadyTried,
                     .writers = c.writers,
                     .endLooksWhole = c.endLooksWhole};
    // For a file that is gone the shape is left unset, which is how Judge learns of it.
    if (c.seen == Seen::kSame) seen.shape = Shape(c.size);
    // Same size, later modification time: a rewrite of equal length must count as a change.
    if (c.seen == Seen::kChanged) seen.shape = Shape(c.size, 2);
    const Judgement got = Judge(candidate, seen, kWaits);
    ASSERT_EQ(got.verdict, c.verdict) << Describe(c);
    EXPECT_EQ(got.incomplete, c.incomplete) << Describe(c);
    // The returned candidate has a meaning only when the file is kept.
    if (c.verdict != kKeep) continue;
    EXPECT_EQ(got.candidate.wait, c.nextWait) << Describe(c);
    EXPECT_EQ(got.candidate.complete, c.nextComplete) << Describe(c);
    EXPECT_EQ(got.candidate.since, c.restarted ? now : candidate.since) << Describe(c);
    // The kept candidate takes the shape just seen; otherwise the next look would find the same
    // change again and the wait would never end.
    EXPECT_EQ(got.candidate.shape, seen.shape) << Describe(c);
    // The place in the order of arrival survives each new wait.
    EXPECT_EQ(got.candidate.order, candidate.order) << Describe(c);
    EXPECT_EQ(DueAt(got.candidate, kWaits), now + c.dueIn) << Describe(c);
  }
}

TEST(WatcherCandidateQueueTest, GivesTheEarliestDueThenTheEarliestArrival) {
  const Clock::time_point t = Clock::time_point{} + 1h;
  CandidateQueue queue(kWaits);
  EXPECT_FALSE(queue.Earliest());
  // Due at t + 5s, t + 500ms, t + 500ms (arrived earlier) and t + 120s.
  queue.Put("/in/a.pdf", {.wait = WaitReason::kStillness, .since = t, .order = 1});
  queue.Put("/in/b.pdf", {.complete = true, .since = t, .order = 3});
  queue.Put("/in/c.pdf", {.complete = true, .since = t, .order = 2});
  queue.Put("/in/d.pdf", {.wait = WaitReason::kIncomplete, .since = t, .order = 0});
  // An empty text stands for an empty queue, so a missing entry fails the comparison and is not
  // dereferenced.
  auto earliest = [&] {
    const auto due = queue.Earliest();
    return due ? due->path : "";
  };
  // Two candidates are due at t + 500ms and the lower order, 2 before 3, decides. The one with
  // order 0 is due last, so arrival counts only between equal due times.
  EXPECT_EQ(earliest(), "/in/c.pdf");
  EXPECT_EQ(queue.Earliest()->at, t + 500ms);
  queue.Erase("/in/c.pdf");
  EXPECT_EQ(earliest(), "/in/b.pdf");
  // Put again, a candidate takes its new place.
  queue.Put("/in/b.pdf", {.complete = true, .since = t + 10s, .order = 3});
  // The candidate put again is now due at t + 10.5s, behind this one at t + 5s. Its old place at t
  // + 500ms must be gone, or it would still come first.
  EXPECT_EQ(earliest(), "/in/a.pdf");
  EXPECT_EQ(queue.Find("/in/b.pdf")->since, t + 10s);
  queue.Erase("/in/a.pdf");
  queue.Erase("/in/a.pdf");  // nothing left to take out
  EXPECT_EQ(earliest(), "/in/b.pdf");
  queue.Erase("/in/b.pdf");
  EXPECT_EQ(earliest(), "/in/d.pdf");
  EXPECT_FALSE(queue.Find("/in/b.pdf"));
  // Putting a path twice left no second entry: after three are erased, one of four remains.
  EXPECT_EQ(queue.ByPath().size(), 1u);
  queue.Erase("/in/d.pdf");
  EXPECT_FALSE(queue.Earliest());
}

}  // namespace
}  // namespace tessaly::watcher
