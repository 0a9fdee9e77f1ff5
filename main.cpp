// The service's entry: the Processor for the analysis service, then the
// service around it until a stop signal.
#include <cstdlib>

#include "common/log.h"
#include "processor/processor.h"
#include "service.h"

int main() {
  tessaly::Log("Starting Tessaly...");
  const int status = tessaly::RunService(tessaly::processor::New());
  // Work still in progress in other threads is abandoned.
  std::_Exit(status);
}
