#include "service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/events.h"
#include "api/server.h"
#include "common/event_hub.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/builtin/builtin_analyzer.h"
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

// Set by the server's task when serving has failed for good, before it wakes
// the main thread.
std::atomic<bool> serverFailed{false};

// This machine's host name; empty when it cannot be told.
std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

processor::Settings ProcessorSettings(const Config& config,
                                      std::shared_ptr<processor::Analyzer> model) {
  processor::Settings settings{
      .baseDir = config.baseDir,
      .dateOrder = config.dateOrder,
      .thumbnails = true,
      .scrub = {.days = config.scrubDays,
                .bytesPerSecond = static_cast<uint64_t>(config.scrubMBps) * 1'000'000}};
  if (config.analysis != processor::builtin::kBuiltinName) {
    settings.analyzer = model;
    settings.model = std::move(model);
    return settings;
  }
  processor::builtin::BuiltinAnalysis builtin = processor::builtin::NewBuiltinAnalysis(
      {.text = {.languages = config.ocrLanguages}, .dateOrder = config.dateOrder});
  settings.analyzer = std::move(builtin.analyzer);
  settings.builtin = settings.analyzer;
  if (config.modelSetUp) settings.model = std::move(model);
  settings.knowledge = std::move(builtin.knowledge);
  Log("Built-in analysis: documents are read on this machine (OCR languages " +
      EscapeControl(config.ocrLanguages) + ")");
  return settings;
}

void BlockStopSignals() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int RunService(std::unique_ptr<processor::Processor> proc, Config config,
               watcher::Settings watching) {
  // From here on the stop signals wait for the main thread's sigwait below;
  // the threads started here inherit the mask, so none of them takes one.
  BlockStopSignals();
  const sigset_t stop = StopSignals();
  const pthread_t mainThread = pthread_self();

  // Released on purpose (the hub below too): the process ends with the service, and threads that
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

  // The news for the event stream, from the processor and the watcher.
  EventHub* const events = new EventHub;
  processor->SetObserver([events](const processor::DocumentChange& change) {
    events->Publish(api::DocumentEvent(change));
  });
  watching.onStatusChange = [events] { events->Publish(api::StatusEvent(), true); };
  processor->SetStatusObserver([events] { events->Publish(api::StatusEvent(), true); });
  serverSettings.events = events;

  watching.workers = config.workers;
  auto w = watcher::New(processor, JoinPath({processor->BaseDir(), "inbox"}), watching);
  if (!w) {
    Log("Failed to start watcher: " + w.error().text());
    return 1;
  }
  // The watcher's thread and the server's each run until the process ends.
  watcher::Watcher* const inboxWatcher = w->release();
  std::thread([inboxWatcher] { inboxWatcher->Watch(); }).detach();

  api::Server* const server =
      api::NewServer(processor, std::move(serverSettings), inboxWatcher).release();
  std::thread([server, listen, mainThread] {
    const Status failed = server->Start(listen);
    Log("Server failed: " + failed.error().text());
    serverFailed = true;
    pthread_kill(mainThread, SIGTERM);
  }).detach();

  Log("Tessaly running on " + EscapeControl(listen.shown));
  Log("Watching ~/documents/inbox/");

  int signal = 0;
  sigwait(&stop, &signal);
  if (serverFailed) return 1;

  Log("Shutting down...");
  inboxWatcher->Stop();
  // The index file is made current for those who read it while the service
  // is stopped; a change still under way goes into the journal.
  if (Status saved = processor->saveIndexIfJournaled(); !saved) {
    Log("Failed to rewrite the index: " + saved.error().text() + "; the journal holds the changes");
  }
  // So is the ledger; should that fail, the next start makes it agree.
  if (Status synced = processor->SyncLedger(); !synced) {
    Log("Failed to rewrite the ledger: " + synced.error().text() +
        "; the next start makes it agree");
  }
  // Work still in progress in other threads is abandoned.
  return 0;
}

}  // namespace tessaly
