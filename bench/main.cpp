// The benchmarks' entry: Google Benchmark's own, with the service's log
// kept quiet.
#include <benchmark/benchmark.h>

#include "common/log.h"

int main(int argc, char** argv) {
  tessaly::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
