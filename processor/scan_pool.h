// A fixed pool of threads that scans share: each scan is cut into parts, and
// the pool's threads take parts of the scans under way in turn, so that
// several scans at once share the threads fairly and a long one does not
// hold back a short one.
//
// The pool owns its threads from construction to destruction. Its threads
// run at a lower scheduling priority than the rest of the process, so that
// scans give way to the threads that answer other requests, and take no
// signals, whenever the pool is made. Every public
// operation may be called from several threads at once. Work that gives way
// to scans (the thumbnails) reads activity() to learn when they run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly::processor {

class ScanPool {
 public:
  // The most threads a pool has.
  static constexpr unsigned kMostThreads = 8;

  // A pool of `threads` threads, at least one and at most kMostThreads; 0
  // for as many as the machine has cores.
  explicit ScanPool(unsigned threads = 0);
  ~ScanPool();  // waits for the parts running, then ends the threads
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers.size()); }

  // Runs `part(i)` for every i from 0 to parts - 1 on the pool's threads
  // (each part on one thread, parts in no particular order, several at
  // once), and returns once they have run. It asks `abandoned` (when given)
  // before it begins and now and then while it waits, on the calling thread;
  // once that is true, parts not yet begun are left out and it returns as
  // soon as the running ones end, with false. True when every part ran.
  bool Run(size_t parts, const std::function<void(size_t)>& part,
           const std::function<bool()>& abandoned = {});

  // The scans under way (calls of Run that have not returned, the empty
  // and those abandoned before they began left out) and when the last one
  // ended: the clock's epoch until one has.
  struct Activity {
    unsigned scans = 0;
    std::chrono::steady_clock::time_point lastEnded{};
  };
  Activity activity();

  // The pool scans of the catalogue share in the process, made on first use.
  static ScanPool& Shared();

 private:
  struct Job {
    size_t parts = 0;
    const std::function<void(size_t)>* part = nullptr;
    size_t next = 0;       // the next part to hand out; guarded by mu
    size_t running = 0;    // parts handed out and not yet ended; guarded by mu
    bool stopped = false;  // no more parts to hand out; guarded by mu
  };
  void work();

  std::mutex mu;
  std::condition_variable wake;   // a job was added, or the pool is closing
  std::condition_variable ended;  // a part ended
  std::list<Job*> jobs;           // jobs with parts to hand out, in turn; guarded by mu
  bool closing = false;           // guarded by mu
  Activity current;               // guarded by mu
  std::vector<std::jthread> workers;
};

}  // namespace tessaly::processor
