#include "processor/scan_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

namespace tessaly::processor {
namespace {

// How far below the process's own priority the pool's threads run: enough
// for the threads that answer requests to come first on a busy machine.
constexpr int kNicer = 5;

// How often a waiting Run asks whether its scan is still wanted.
constexpr std::chrono::milliseconds kAskEvery{10};

}  // namespace

ScanPool::ScanPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, kMostThreads);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  wake.notify_all();
  workers.clear();  // joins
}

ScanPool& ScanPool::Shared() {
  static ScanPool pool;
  return pool;
}

bool ScanPool::Run(size_t parts, const std::function<void(size_t)>& part,
                   const std::function<bool()>& abandoned) {
  if (parts == 0) return true;
  if (abandoned && abandoned()) return false;
  Job job{parts, &part};
  std::unique_lock lock(mu);
  ++current.scans;
  jobs.push_back(&job);
  wake.notify_all();
  for (;;) {
    const auto done = [&] { return job.running == 0 && (job.stopped || job.next == job.parts); };
    if (!abandoned) {
      ended.wait(lock, done);
      break;
    }
    if (ended.wait_for(lock, kAskEvery, done)) break;
    lock.unlock();
    const bool gone = abandoned();
    lock.lock();
    if (gone && !job.stopped) {
      job.stopped = true;
      jobs.remove(&job);
    }
  }
  --current.scans;
  current.lastEnded = std::chrono::steady_clock::now();
  return job.next == job.parts;
}

ScanPool::Activity ScanPool::activity() {
  std::lock_guard lock(mu);
  return current;
}

void ScanPool::work() {
  // The pool may start before the process sets which thread takes its
  // signals: its threads take none.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // On Linux a thread's nice value is its own: this lowers this thread only.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) + kNicer);
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return closing || !jobs.empty(); });
    if (closing) return;
    // The job at the front gives one part, then waits behind the others.
    Job& job = *jobs.front();
    jobs.pop_front();
    const size_t index = job.next++;
    if (job.next < job.parts) jobs.push_back(&job);
    ++job.running;
    lock.unlock();
    (*job.part)(index);
    lock.lock();
    --job.running;
    ended.notify_all();
  }
}

}  // namespace tessaly::processor
