/*
 * Runs document analyses one at a time on a worker thread fed by Add, with the waiting IDs, the
 * running one and the failures under one mutex that is released around both callbacks, so these
 * may call State or Add without deadlock.
 */
#include "processor/reanalysis_queue.h"

#include <algorithm>

namespace tessaly::processor {

ReanalysisQueue::ReanalysisQueue(std::function<Status(const std::string&)> analyseOne,
                                 std::function<void()> onChange)
    : analyse(std::move(analyseOne)), told(std::move(onChange)), worker([this] { loop(); }) {}

ReanalysisQueue::~ReanalysisQueue() {
  {
    std::lock_guard lock(mu);
    // Set under mu so the worker cannot miss it between testing its condition and going to sleep.
    stopping = true;
  }
  wake.notify_all();
  worker.join();
}

size_t ReanalysisQueue::Add(const std::vector<std::string>& ids) {
  size_t added = 0;
  {
    std::lock_guard lock(mu);
    for (const std::string& id : ids) {
      // Each ID is pushed before the next is checked, so a repeat within ids is skipped too.
      if (running == id || std::find(queued.begin(), queued.end(), id) != queued.end()) continue;
      queued.push_back(id);
      ++added;
    }
  }
  if (added > 0) {
    wake.notify_one();
    if (told) told();
  }
  return added;
}

ReanalysisState ReanalysisQueue::State() const {
  std::lock_guard lock(mu);
  return {{queued.begin(), queued.end()}, running, failed};
}

void ReanalysisQueue::loop() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queued.empty(); });
    if (stopping) return;
    running = std::move(queued.front());
    queued.pop_front();
    const std::string id = *running;
    lock.unlock();
    if (told) told();
    const Status done = analyse(id);
    lock.lock();
    running.reset();
    std::erase_if(failed, [&id](const ReanalysisState::Failed& f) { return f.id == id; });
    if (!done) failed.push_back({id, done.error().text()});
    lock.unlock();
    if (told) told();
    lock.lock();
  }
}

}  // namespace tessaly::processor
