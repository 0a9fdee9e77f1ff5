// Memory while a large file is archived: whole pipeline runs, in process,
// over a file of 1 GiB (the argument, in MiB), analysed by the loopback
// stand-in, which reads each request body in pieces and throws it away, so
// that what the process's memory grows by is the service's own. Two ways in:
// a file dropped into the inbox (ProcessFile), and an upload through the real
// server on loopback, whose client sends from one block it sends again and
// again. The figure is the process's peak resident memory (VmHWM, set back
// to what is resident before each run) beside the file's size; each request
// is checked to carry the whole file. The time of a dropped file's run is
// given beside writing and flushing the same bytes once (the stored copy's
// part of the run), measured in the same iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "api/server.h"
#include "bench/support/corpus.h"
#include "bench/support/loopback_service.h"
#include "bench/support/loopback_upload.h"
#include "common/file.h"
#include "processor/processor.h"
#include "tests/support/fake_analysis_server.h"

namespace tessaly::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 1 << 20;

// The files' content after their first block: one block of random bytes,
// again and again.
const std::string& Block() {
  static const std::string block = [] {
    std::mt19937 rng(29);
    std::string b(kBlockSize, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return block;
}

// The first block of run `n`'s file, so that each run has a content of its own.
std::string FirstBlock(int n) {
  std::string first = "%PDF-1.7 run " + std::to_string(n) + "\n";
  first.resize(kBlockSize, ' ');
  return first;
}

struct Archive {
  Archive() { service.analysis.DiscardBodies(); }

  // Whether the last analysis request carried a file of `size` bytes whole:
  // its data URL's base64 text and the frame around it.
  bool SentWhole(uint64_t size) const {
    const auto requests = analysis.requests();
    const uint64_t text = (size + 2) / 3 * 4;
    return !requests.empty() && requests.back().bodySize > text &&
           requests.back().bodySize < text + 4096;
  }

  // Removes the stored copies, to keep the disk's use down between runs.
  void ClearStore() const {
    std::error_code ec;
    std::filesystem::remove_all(base + "/store", ec);
  }

  LoopbackService service{0, /*listen=*/true};
  const std::string& base = service.base;
  const testing::FakeAnalysisServer& analysis = service.analysis;
  const std::unique_ptr<processor::Processor>& proc = service.proc;
};

// What one run left: its peak memory and what it grew by.
struct Peak {
  size_t peak = 0, growth = 0;
};

void Report(benchmark::State& state, uint64_t size, const Peak& worst, size_t before) {
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(worst.peak) / 1e6;
  state.counters["peak_growth_MB"] = static_cast<double>(worst.growth) / 1e6;
  state.counters["peak_per_file"] = static_cast<double>(worst.peak) / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes the file of `blocks` blocks, beginning with `first`, to `path`;
// flushed to disk when `flush`.
bool WriteBlocks(const std::string& path, const std::string& first, size_t blocks, bool flush) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  bool written = fd.valid() && WriteAll(fd.get(), first, path).has_value();
  for (size_t i = 1; written && i < blocks; ++i) {
    written = WriteAll(fd.get(), Block(), path).has_value();
  }
  if (written && flush) written = ::fsync(fd.get()) == 0;
  return written && fd.close();
}

void BM_LargeFileDropped(benchmark::State& state) {
  const auto blocks = static_cast<size_t>(state.range(0));
  const uint64_t size = blocks * kBlockSize;
  Archive archive;
  Peak worst;
  size_t before = 0;
  double runs = 0, references = 0;
  const std::string reference = archive.service.root.dir.path() + "/reference";
  int n = 0;
  for (auto _ : state) {
    const std::string first = FirstBlock(n);
    const std::string path = archive.base + "/inbox/large " + std::to_string(n++) + ".pdf";
    if (!WriteBlocks(path, first, blocks, false)) {
      return state.SkipWithError("the input could not be written");
    }
    ::sync();
    const auto referenceStart = Clock::now();
    if (!WriteBlocks(reference, first, blocks, true)) {
      return state.SkipWithError("the reference could not be written");
    }
    references += Seconds(Clock::now() - referenceStart);
    ::unlink(reference.c_str());
    ::sync();

    ResetPeakMemory();
    before = StatusBytes("VmRSS");
    const auto start = Clock::now();
    if (!archive.proc->ProcessFile(path)) return state.SkipWithError("the run failed");
    const double took = Seconds(Clock::now() - start);
    runs += took;
    state.SetIterationTime(took);
    const size_t peak = StatusBytes("VmHWM");
    worst = {std::max(worst.peak, peak), std::max(worst.growth, peak > before ? peak - before : 0)};
    if (!archive.SentWhole(size)) return state.SkipWithError("the request did not carry the file");
    archive.ClearStore();
  }
  Report(state, size, worst, before);
  state.counters["reference_ms"] = references / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = runs / references;
}

void BM_LargeFileUploaded(benchmark::State& state) {
  const auto blocks = static_cast<size_t>(state.range(0));
  const uint64_t size = blocks * kBlockSize;
  Archive archive;
  if (!archive.service.listening()) return state.SkipWithError("no loopback interface");
  Peak worst;
  size_t before = 0;
  int n = 1000;
  for (auto _ : state) {
    const std::string first = FirstBlock(n++);
    ResetPeakMemory();
    before = StatusBytes("VmRSS");
    const auto start = Clock::now();
    if (!UploadBlocks(archive.service.port(), "large.pdf", first, Block(), blocks - 1)) {
      return state.SkipWithError("the upload failed");
    }
    state.SetIterationTime(Seconds(Clock::now() - start));
    const size_t peak = StatusBytes("VmHWM");
    worst = {std::max(worst.peak, peak), std::max(worst.growth, peak > before ? peak - before : 0)};
    if (!archive.SentWhole(size)) return state.SkipWithError("the request did not carry the file");
    archive.ClearStore();
  }
  Report(state, size, worst, before);
}

BENCHMARK(BM_LargeFileDropped)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFileUploaded)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
