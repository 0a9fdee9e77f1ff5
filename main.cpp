// The service's entry: its settings from the environment, the Processor for
// the analysis service, then the service around it until a stop signal.
#include <cstdlib>

#include "common/log.h"
#include "config.h"
#include "processor/processor.h"
#include "service.h"

int main() {
  tessaly::Log("Starting Tessaly...");
  tessaly::Result<tessaly::Config> config = tessaly::ReadConfigFromEnvironment();
  if (!config) {
    tessaly::Log(config.error().text());
    return 1;
  }
  const int status = tessaly::RunService(tessaly::processor::New(), std::move(*config));
  // Work still in progress in other threads is abandoned.
  std::_Exit(status);
}
