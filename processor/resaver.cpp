/*
 * Runs deferred steps on one background thread and saves the index again while a step waits for an
 * unsaved version. After, Retry and Saved change the shared state under mu and wake the loop,
 * which does one thing per pass, a step or a save, and then looks at everything afresh. The lock
 * is released during that work, so callers can add steps meanwhile.
 */
#include "processor/resaver.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

// A pause for the log: "50 ms", "10 s", "30 min".
std::string DescribePause(std::chrono::milliseconds pause) {
  // The largest unit that divides evenly is used: 90000 gives "90 s", 1800000 gives "30 min", and
  // 0 falls through to "0 ms".
  const auto ms = pause.count();
  if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

Resaver::Resaver(Catalogue& docs, Claims& working, ResaveSettings chosen)
    : catalogue(docs), ids(working), settings(chosen) {}

Resaver::~Resaver() { Stop(); }

void Resaver::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu);
    stopping = true;
    // Moving the thread out under the lock leaves a second caller nothing to join. The join itself
    // is done unlocked, because the loop needs mu to finish.
    ending = std::move(thread);
  }
  changed.notify_all();
  if (ending.joinable()) ending.join();
}

void Resaver::After(uint64_t version, std::string id, std::string what, Step step) {
  const bool saved = catalogue.Saved(version);
  std::lock_guard lock(mu);
  if (stopping) return;
  // When a save is already scheduled, the step joins that schedule and does not push it back.
  if (!saved && !nextSave) {
    failedSaves = 1;  // the save that left the caller waiting
    nextSave = Clock::now() + pause(failedSaves);
    Log("Saving the index again in " + DescribePause(pause(failedSaves)));
  }
  add({.version = version,
       .id = std::move(id),
       .what = std::move(what),
       .step = std::move(step),
       .due = Clock::now()});
}

void Resaver::Retry(std::string id, std::string what, const Error& failure, Step step) {
  std::lock_guard lock(mu);
  if (stopping) return;
  Log("Failed to " + what + ": " + EscapeControl(failure.text()) + "; trying again in " +
      DescribePause(pause(1)));
  // The caller's failed run counts as the first, so with a first pause of 10 s another failure
  // leads to a wait of 20 s.
  add({.version = 0,
       .id = std::move(id),
       .what = std::move(what),
       .step = std::move(step),
       .failures = 1,
       .due = Clock::now() + pause(1)});
}

void Resaver::add(Waiting step) {
  waiting.push_back(std::move(step));
  // The loop's wait tests this flag; a notification alone would send it back to sleep.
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

std::chrono::milliseconds Resaver::pause(int failures) const {
  auto wait = settings.firstPause;
  // From 10 s the pauses go 20, 40 and so on to 1280 s, and the ninth is cut from 2560 s to the 30
  // min cap. Doubling ends at the cap, so a long run of failures cannot overflow.
  for (int i = 1; i < failures && wait < settings.maxPause; ++i) wait *= 2;
  return std::min(wait, settings.maxPause);
}

void Resaver::loop() {
  std::unique_lock lock(mu);
  while (!stopping) {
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
      } else if (ready == waiting.end()) {
        ready = it;
      }
    }
    if (!unsaved) {
      failedSaves = 0;
      nextSave.reset();
    } else if (!nextSave) {
      // A step that arrived during the save below found nextSave set and scheduled nothing. If
      // that save succeeded without holding its version, the next try is set here.
      nextSave = now + pause(std::max(failedSaves, 1));
    }

    if (ready != waiting.end()) {
      Waiting next = std::move(*ready);
      waiting.erase(ready);
      // A step may itself call After or Retry, which lock mu, so it has to run unlocked.
      lock.unlock();
      Status done;
      {
        Claims::Claim claim(ids, next.id);
        done = next.step();
      }
      lock.lock();
      if (!done) {
        const auto wait = pause(++next.failures);
        next.due = Clock::now() + wait;
        Log("Failed to " + next.what + ": " + EscapeControl(done.error().text()) +
            "; trying again in " + DescribePause(wait));
        waiting.push_back(std::move(next));
      }
      continue;
    }

    if (unsaved && *nextSave <= now) {
      // A successful save calls back into Saved, which takes mu; holding it here would deadlock.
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
      // Without a wake time no step is waiting, so just a new step or Stop can end this wait.
      changed.wait(lock, woken);
    }
  }
}

}  // namespace tessaly::processor
