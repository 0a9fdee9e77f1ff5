#include "service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "api/ingest.h"
#include "api/server.h"
#include "common/log.h"
#include "common/path.h"
#include "watcher/watcher.h"

namespace tessaly {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Starts `body` in a detached thread that never takes the stop signals, so
// they keep their default action until the main thread waits for them.
// Threads that thread starts inherit the same mask.
template <class Body>
void StartTask(Body body) {
  const sigset_t stop = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int RunService(std::unique_ptr<processor::Processor> proc, watcher::Settings watching) {
  // Released on purpose: the process ends with the service, and threads that
  // are still working hold plain pointers to it.
  processor::Processor* const processor = proc.release();

  api::RemoveLeftoverSpoolFiles();
  auto w = watcher::New(processor, JoinPath({HomeDir(), "documents", "inbox"}), watching);
  if (!w) {
    Log("Failed to start watcher: " + w.error().text());
    std::_Exit(1);
  }
  watcher::Watcher* const inboxWatcher = w->release();
  StartTask([inboxWatcher] { inboxWatcher->Watch(); });

  api::Server* const server = api::NewServer(processor).release();
  StartTask([server] {
    const Status failed = server->Start(":9900");
    Log("Server failed: " + failed.error().text());
    std::_Exit(1);
  });

  Log("Tessaly running on :9900");
  Log("Watching ~/documents/inbox/");

  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int signal = 0;
  sigwait(&stop, &signal);

  Log("Shutting down...");
  inboxWatcher->Stop();
  // Work still in progress in other threads is abandoned.
  return 0;
}

}  // namespace tessaly
