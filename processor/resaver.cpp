/*
 * Keeps a list of waiting steps and one thread that runs each once the catalogue version it waits
 * for is on disk and its pause is over. After and Retry fill the list; loop takes one ready step
 * per turn, runs it with mu released and under a claim on its ID, then removes it or sets a later
 * due time. While a step waits for an unsaved version and none is ready, the same loop saves the
 * catalogue when nextSave comes. The poked flag carries news to the loop that arrives while it is
 * not waiting.
 */
#include "processor/resaver.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

// A pause for the log: "50 ms", "10 s", "30 min".
std::string DescribePause(std::chrono::milliseconds pause) {
  // The largest unit that divides the pause evenly is used, so nothing is rounded: 90000 ms reads
  // "90 s", not "1 min".
  const auto ms = pause.count();
  if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

Resaver::Resaver(Catalogue& docs, Claims& working, ResaveSettings chosen)
    : catalogue(docs), claimedIds(working), settings(chosen) {}

Resaver::~Resaver() { Stop(); }

void Resaver::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu);
    stopping = true;
    // Moving the thread out under the lock leaves only one of several Stop calls with something to
    // join. The join itself happens without mu, which the loop needs in order to finish.
    ending = std::move(thread);
  }
  changed.notify_all();
  if (ending.joinable()) ending.join();
}

void Resaver::After(uint64_t version, std::string id, std::string what, Step step) {
  // This answer may be out of date once the lock is held. That only plans a save too many: the
  // loop asks the catalogue again and clears the plan when no step waits for a save.
  const bool saved = catalogue.Saved(version);
  std::lock_guard lock(mu);
  if (stopping) return;
  if (!saved) saveLater();
  add({.version = version,
       .id = std::move(id),
       .what = std::move(what),
       .step = std::move(step),
       .due = Clock::now()});
}

void Resaver::Retry(std::string id, std::string what, const Error& failure, Step step,
                    uint64_t version) {
  const bool saved = catalogue.Saved(version);
  std::lock_guard lock(mu);
  if (stopping) return;
  if (!saved) saveLater();
  Waiting next{.version = version,
               .id = std::move(id),
               .what = std::move(what),
               .step = std::move(step),
               .retried = true,
               .error = failure.text(),
               .failures = 1};
  auto kept = std::find_if(waiting.begin(), waiting.end(),
                           [&next](const Waiting& w) { return w.retried && w.id == next.id; });
  if (kept != waiting.end()) next.failures = kept->failures + 1;
  next.due = Clock::now() + pause(next.failures);
  Log("Failed to " + next.what + ": " + EscapeControl(next.error) + "; trying again in " +
      DescribePause(pause(next.failures)));
  if (kept == waiting.end()) {
    add(std::move(next));
    return;
  }
  // The loop may be about to run the step it replaces, and then keeps this one.
  next.number = kept->number;
  // The number stays the same so that the loop finds this entry when the old step returns. The
  // replaced mark then makes it leave the new step alone, instead of erasing it because the old
  // one succeeded.
  next.running = kept->running;
  next.replaced = kept->running;
  *kept = std::move(next);
  poked = true;
  changed.notify_all();
}

void Resaver::Drop(std::string_view id) {
  std::lock_guard lock(mu);
  // Steps added by After for the same ID stay. If the step is running, the loop works on its own
  // copy and finds the entry gone afterwards.
  std::erase_if(waiting, [id](const Waiting& w) { return w.retried && w.id == id; });
}

std::vector<RetryingStep> Resaver::Retrying() const {
  std::vector<RetryingStep> steps;
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  for (const Waiting& w : waiting) {
    if (!w.retried) continue;
    auto next = w.due;
    if (nextSave && !catalogue.Saved(w.version)) next = std::max(next, *nextSave);
    // Due times are on the steady clock, so the time left is added to the wall clock; a due time
    // already past counts as now.
    steps.push_back(
        {.id = w.id,
         .what = w.what,
         .error = w.error,
         .tries = w.failures,
         .nextTry = wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::max(next, now) - now)});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const RetryingStep& a, const RetryingStep& b) {
    return a.nextTry < b.nextTry;
  });
  return steps;
}

void Resaver::saveLater() {
  if (nextSave) return;
  failedSaves = 1;  // the save that left the caller waiting
  nextSave = Clock::now() + pause(failedSaves);
  Log("Saving the index again in " + DescribePause(pause(failedSaves)));
}

void Resaver::add(Waiting step) {
  step.number = ++numbered;
  waiting.push_back(std::move(step));
  poked = true;
  if (!thread.joinable()) thread = std::thread([this] { loop(); });
  changed.notify_all();
}

void Resaver::Saved() {
  std::lock_guard lock(mu);
  if (waiting.empty()) return;
  poked = true;
  changed.notify_all();
}

// With the default settings the pauses are 10 s, 20 s, 40 s and so on, 1280 s after the eighth
// failure and 30 min from the ninth. Doubling ends at the cap, so a long run of failures cannot
// overflow the value.
std::chrono::milliseconds Resaver::pause(int failures) const {
  auto wait = settings.firstPause;
  for (int i = 1; i < failures && wait < settings.maxPause; ++i) wait *= 2;
  return std::min(wait, settings.maxPause);
}

void Resaver::loop() {
  std::unique_lock lock(mu);
  while (!stopping) {
    // Cleared before the list is looked at: whatever arrives later, while mu is released for a
    // step or a save, sets it again and the wait below returns at once.
    poked = false;
    const auto now = Clock::now();
    // The first step that may run now, and when the next one may.
    bool unsaved = false;
    auto ready = waiting.end();
    std::optional<Clock::time_point> wake;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (!catalogue.Saved(it->version)) {
        unsaved = true;
      } else if (it->due > now) {
        wake = std::min(wake.value_or(it->due), it->due);
      } else if (ready == waiting.end() && !it->running) {
        ready = it;
      }
    }
    if (!unsaved) {
      failedSaves = 0;
      nextSave.reset();
    } else if (!nextSave) {
      // A successful save clears nextSave, yet a step may wait for a newer version than that save
      // held; it gets a new time here.
      nextSave = now + pause(std::max(failedSaves, 1));
    }

    if (ready != waiting.end()) {
      ready->running = true;
      const uint64_t number = ready->number;
      const std::string id = ready->id;
      // Copied because the list may grow, or this entry be replaced or dropped, while mu is
      // released.
      const Step step = ready->step;
      lock.unlock();
      Status done;
      {
        Claims::Claim claim(claimedIds, id);
        done = step();
      }
      lock.lock();
      // Dropped while it ran, or replaced: the step as it is now decides.
      auto ran = std::find_if(waiting.begin(), waiting.end(),
                              [number](const Waiting& w) { return w.number == number; });
      if (ran == waiting.end()) continue;
      ran->running = false;
      if (std::exchange(ran->replaced, false)) continue;
      if (done) {
        waiting.erase(ran);
        continue;
      }
      // A failed step from After is kept and tried again as well, but Retrying and Drop pass over
      // it because its retried flag is not set.
      const auto wait = pause(++ran->failures);
      ran->due = Clock::now() + wait;
      ran->error = done.error().text();
      Log("Failed to " + ran->what + ": " + EscapeControl(ran->error) + "; trying again in " +
          DescribePause(wait));
      continue;
    }

    if (unsaved && *nextSave <= now) {
      // The catalogue reports a successful save through Saved, which takes mu, so holding the lock
      // across this call would block.
      lock.unlock();
      const Status saved = catalogue.Save();
      lock.lock();
      if (saved) {
        Log("Saved the index after " + std::to_string(failedSaves) + " failed saves");
        failedSaves = 0;
        nextSave.reset();
      } else {
        const auto wait = pause(++failedSaves);
        nextSave = Clock::now() + wait;
        Log("Failed to save index: " + EscapeControl(saved.error().text()) + "; trying again in " +
            DescribePause(wait));
      }
      continue;
    }

    if (unsaved) wake = std::min(wake.value_or(*nextSave), *nextSave);
    auto woken = [this] { return stopping || poked; };
    if (wake) {
      changed.wait_until(lock, *wake, woken);
    } else {
      changed.wait(lock, woken);
    }
  }
}

}  // namespace tessaly::processor
