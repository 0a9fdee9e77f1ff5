#include "service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "api/ingest.h"
#include "api/server.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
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

// This machine's host name; empty when it cannot be told.
std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

int RunService(std::unique_ptr<processor::Processor> proc, Config config,
               watcher::Settings watching) {
  // Released on purpose: the process ends with the service, and threads that
  // are still working hold plain pointers to it.
  processor::Processor* const processor = proc.release();

  const ListenSetting listen = std::move(config.listen);
  api::ServerSettings serverSettings;
  serverSettings.token = std::move(config.token);
  serverSettings.origins.machineName = MachineName();
  serverSettings.origins.listedHosts = std::move(config.hosts);
  serverSettings.origins.listedOrigins = std::move(config.origins);
  serverSettings.openToNetwork = !listen.loopbackOnly && serverSettings.token.empty();
  if (serverSettings.openToNetwork) {
    Log("Warning: listening on " + EscapeControl(listen.shown) +
        " without TESSALY_TOKEN: anyone on the network can read and change the archive; set "
        "TESSALY_TOKEN (see the README)");
  }

  api::RemoveLeftoverSpoolFiles();
  auto w = watcher::New(processor, JoinPath({processor->BaseDir(), "inbox"}), watching);
  if (!w) {
    Log("Failed to start watcher: " + w.error().text());
    std::_Exit(1);
  }
  watcher::Watcher* const inboxWatcher = w->release();
  StartTask([inboxWatcher] { inboxWatcher->Watch(); });

  api::Server* const server = api::NewServer(processor, std::move(serverSettings)).release();
  StartTask([server, listen] {
    const Status failed = server->Start(listen.shown, listen.addresses);
    Log("Server failed: " + failed.error().text());
    std::_Exit(1);
  });

  Log("Tessaly running on " + EscapeControl(listen.shown));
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
