// The inbox watcher: hands every supported file that appears in the inbox to
// the pipeline, and at start the files already lying there.
//
// One thread runs Watch(), and through it every ProcessFile call for the
// inbox, strictly one file after another; Stop() is the only call meant for
// another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "processor/processor.h"
#include "watcher/notifier.h"

namespace tessaly::watcher {

// How long a new entry is left alone before it is looked at.
inline constexpr std::chrono::milliseconds kSettlePause{500};
// After the pause, a file is taken once its size and modification time held
// still across this long; checked again and again while they keep changing.
inline constexpr std::chrono::milliseconds kStableInterval{250};

class Watcher {
 public:
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Sweeps the inbox once (entries in byte order of their names, directories
  // skipped), then hands over each supported entry created in or moved into
  // the inbox once it has stopped changing. Returns after Stop(), or when the
  // inbox is deleted or moved away.
  void Watch();

  // Makes Watch() return at once wherever it waits, without waiting for a
  // file it is processing, and closes the notifier. Safe to call from any
  // thread, once.
  void Stop();

 private:
  friend Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox);

  Watcher(processor::Processor* proc, std::unique_ptr<Notifier> notifier, std::string inbox);

  // Hands every entry of the inbox that is not a directory to processFile.
  void processExisting();
  // Runs the pipeline on `path` when its extension is supported, and logs
  // its failure.
  void processFile(const std::string& path);

  // Waits until `path` has stopped changing (or is gone). False when stopped.
  bool waitUntilStill(const std::string& path);
  // Sleeps for `d`. False when stopped before or during the sleep.
  bool sleepFor(std::chrono::milliseconds d);
  bool stopped();

  // Set once at construction. proc and inbox are used by the Watch() thread
  // only; the notifier is read there and closed by Stop().
  processor::Processor* const proc;  // not owned; outlives the watcher
  const std::unique_ptr<Notifier> notifier;
  const std::string inbox;

  // Shared by the Watch() thread and Stop().
  std::mutex mu;
  std::condition_variable stopSignal;  // notified when stop is set
  bool stop = false;                   // guarded by mu
};

// The service's watcher over <HOME>/documents/inbox; see the overload.
Result<std::unique_ptr<Watcher>> New(processor::Processor* proc);

// A watcher over `inbox`. Creates the inbox with its missing parents (0755;
// a failure is ignored) and registers it with a new notifier. Fails when the
// notifier cannot be created or the inbox cannot be registered; the text is
// the operating system's message alone ("no such file or directory").
Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox);

}  // namespace tessaly::watcher
