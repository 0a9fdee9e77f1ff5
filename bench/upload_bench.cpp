// Uploads at scale: whole pipeline runs, in process, into a catalogue of
// 10,000 documents, against a loopback analysis stand-in that answers at
// once. The figure is documents per second; its inverse is the local cost
// of one document, since the analysis itself takes no time here.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/support/loopback_service.h"
#include "common/file.h"
#include "processor/processor.h"

namespace tessaly::bench {
namespace {

struct Archive {
  LoopbackService service{10000};
  const std::string& base = service.base;
  const std::unique_ptr<processor::Processor>& proc = service.proc;
  std::atomic<int> next{0};
};

// The one archive; safe to reach from several benchmark threads at once.
Archive& Shared() {
  static Archive archive;
  return archive;
}

void BM_Upload(benchmark::State& state) {
  Archive& archive = Shared();
  for (auto _ : state) {
    const std::string name = "upload-" + std::to_string(archive.next++);
    const std::string path = archive.base + "/inbox/" + name + ".pdf";
    if (!Drop(path, "%PDF-1.7 " + name + "\n%%EOF\n") || !archive.proc->ProcessFile(path)) {
      return state.SkipWithError("upload failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Upload)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

}  // namespace
}  // namespace tessaly::bench
