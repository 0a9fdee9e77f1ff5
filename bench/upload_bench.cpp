// Uploads at scale: whole pipeline runs, in process, into a catalogue of
// 10,000 documents, against a loopback analysis stand-in that answers at
// once. The figure is documents per second; its inverse is the local cost
// of one document, since the analysis itself takes no time here.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/corpus.h"
#include "common/file.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "tests/support/fake_analysis_server.h"

namespace tessaly::bench {
namespace {

struct Archive {
  Archive() : base(dir.path() + "/documents") {
    (void)MakeDirs(base + "/index");
    (void)MakeDirs(base + "/inbox");
    (void)MakeDirs(base + "/store");
    (void)MakeDirs(base + "/exports");
    (void)WriteFile(base + "/index/master.json",
                    processor::IndexJson(GenerateDocuments(10000, base)), 0644);
    proc = *processor::Processor::Open(
        {.baseDir = base,
         .analyzer = std::make_unique<processor::KimiClient>(
             processor::KimiSettings{.apiKey = "k", .apiURL = analysis.url()})});
  }
  ScratchDir dir;
  std::string base;
  testing::FakeAnalysisServer analysis;
  std::unique_ptr<processor::Processor> proc;
  std::atomic<int> next{0};
};

// The one archive; safe to reach from several benchmark threads at once.
Archive& Shared() {
  static Archive archive;
  return archive;
}

// Puts a file into the inbox the way a scanner's copy does: written, not
// flushed (the service's own flushes are what is measured).
bool Drop(const std::string& path, const std::string& content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && WriteAll(fd.get(), content, path) && fd.close();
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
