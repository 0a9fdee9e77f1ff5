// A test-only build of the service: the same code as the tessaly binary, with
// the analysis service's URL (and optionally its time limit and the watcher's
// pauses) taken from the command line, so that tests of the whole service can
// point it at a local stand-in. Never installed.
//
//   tessaly_test_service --analysis-url URL [--analysis-timeout-ms N]
//       [--settle-ms N] [--stillness-ms N] [--incomplete-wait-ms N]
//       [--retry-pause-ms N]
//
// The last four set the watcher's settle pause, its longer stillness, its wait
// for a file that looks incomplete and its first pause before a try again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"
#include "config.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "service.h"

int main(int argc, char** argv) {
  using namespace tessaly;
  BlockStopSignals();
  std::string analysisURL;
  long timeoutMs = 0;
  long retryPauseMs = 0, settleMs = 0, stillnessMs = 0, incompleteWaitMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--analysis-url") {
      analysisURL = argv[i + 1];
    } else if (flag == "--analysis-timeout-ms") {
      timeoutMs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--retry-pause-ms") {
      retryPauseMs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--settle-ms") {
      settleMs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--stillness-ms") {
      stillnessMs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--incomplete-wait-ms") {
      incompleteWaitMs = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (analysisURL.empty()) {
    std::fprintf(stderr,
                 "usage: %s --analysis-url URL [--analysis-timeout-ms N] [--settle-ms N] "
                 "[--stillness-ms N] [--incomplete-wait-ms N] [--retry-pause-ms N]\n",
                 argv[0]);
    return 2;
  }

  Log("Starting Tessaly...");
  Result<Config> config = ReadConfigFromEnvironment();
  if (!config) {
    Log(config.error().text());
    return 1;
  }
  processor::KimiSettings analysis = config->model;
  analysis.apiURL = analysisURL;
  if (timeoutMs > 0) analysis.timeout = std::chrono::milliseconds(timeoutMs);
  auto proc = processor::Processor::Open(
      ProcessorSettings(*config, std::make_shared<processor::KimiClient>(std::move(analysis))));
  if (!proc) {
    Log("Failed to open the archive: " + proc.error().text());
    return 1;
  }
  watcher::Settings watching;
  if (retryPauseMs > 0) watching.firstRetryPause = std::chrono::milliseconds(retryPauseMs);
  if (settleMs > 0) watching.settlePause = std::chrono::milliseconds(settleMs);
  if (stillnessMs > 0) watching.openStillness = std::chrono::milliseconds(stillnessMs);
  if (incompleteWaitMs > 0) watching.incompleteWait = std::chrono::milliseconds(incompleteWaitMs);
  const int status = RunService(std::move(*proc), std::move(*config), watching);
  std::_Exit(status);
}
