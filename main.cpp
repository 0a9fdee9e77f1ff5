// The service's entry: builds the long-lived objects, starts the watcher and
// the API server in threads of their own, and waits for SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "common/log.h"
#include "processor/processor.h"
#include "watcher/watcher.h"

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Starts `body` in a detached thread that never takes the stop signals, so
// they keep their default action until main waits for them. Threads that
// thread starts inherit the same mask.
template <class Body>
void StartTask(Body body) {
  const sigset_t stop = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int main() {
  using namespace tessaly;

  Log("Starting Tessaly...");
  // Lives until the process ends; the watcher and the server hold plain
  // pointers to it.
  std::unique_ptr<processor::Processor> proc = processor::New();

  auto w = watcher::New(proc.get());
  if (!w) {
    Log("Failed to start watcher: " + w.error().text());
    std::_Exit(1);
  }
  StartTask([watching = w->get()] { watching->Watch(); });

  std::unique_ptr<api::Server> server = api::NewServer(proc.get());
  StartTask([serving = server.get()] {
    const Status failed = serving->Start(":9900");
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
  (*w)->Stop();
  // Work still in progress in other threads is abandoned.
  std::_Exit(0);
}
