// The service's entry: its settings from the environment, the Processor for
// the analysis service, then the service around it until a stop signal.
#include <cstdlib>
#include <memory>

#include "common/log.h"
#include "config.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "service.h"

int main() {
  using namespace tessaly;
  BlockStopSignals();
  Log("Starting Tessaly...");
  Result<Config> config = ReadConfigFromEnvironment();
  if (!config) {
    Log(config.error().text());
    return 1;
  }
  auto proc = processor::Processor::Open(
      ProcessorSettings(*config, std::make_shared<processor::KimiClient>(config->model)));
  if (!proc) {
    Log("Failed to open the archive: " + proc.error().text());
    return 1;
  }
  const int status = RunService(std::move(*proc), std::move(*config));
  // Work still in progress in other threads is abandoned.
  std::_Exit(status);
}
