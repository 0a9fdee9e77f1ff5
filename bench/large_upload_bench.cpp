// One 200 MB upload through the real server on loopback, timed from the
// client's connect to the moment the upload's file is in the inbox and
// flushed (the pipeline's first log entry, "Processing: ..."), beside two
// references measured in the same iteration: a plain write and fsync of the
// same bytes from memory into the same file system, and `dd bs=1M
// conv=fsync` copying them from a file that is in the page cache. Also the
// growth of the process's peak resident memory over the upload: the client
// sends from one block it keeps resending, so the growth is the server's.
//
// The catalogue already holds the upload's content, so that the rest of the
// run (the pipeline reads the file and ends at "Already processed") needs no
// analysis; the loopback analysis stand-in is there but never called.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "api/server.h"
#include "bench/support/loopback_service.h"
#include "bench/support/loopback_upload.h"
#include "common/file.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/timestamp.h"
#include "processor/processor.h"

namespace tessaly::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 1'000'000;
constexpr int kBlocks = 200;
// The upload's content: one block of random bytes, sent kBlocks times.
const std::string& Block() {
  static const std::string block = [] {
    std::mt19937 rng(11);
    std::string b(kBlockSize, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return block;
}

// The catalogue's one document: the upload's.
std::vector<processor::DocumentRef> UploadsDocument(const std::string& base) {
  auto doc = std::make_shared<processor::Document>();
  {
    std::string content;
    content.reserve(kBlockSize * kBlocks);
    for (int i = 0; i < kBlocks; ++i) content += Block();
    doc->Hash = Sha256Hex(content);
  }
  doc->ID = doc->Hash.substr(0, 12);
  doc->Filename = "big.pdf";
  doc->Category = "other";
  doc->PDFPath = base + "/store/" + doc->ID + ".pdf";
  doc->RecordPath = base + "/records/other/" + doc->ID + ".md";
  doc->ProcessedAt = Timestamp::Now();
  return {doc};
}

// What the log tells of the upload: when its file was handed to the
// pipeline, and the peak memory at that moment.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;  // guarded by mu
  size_t peak = 0;                      // guarded by mu
};

// Sends the upload; whether it was answered 200.
bool Upload(uint16_t port) { return UploadBlocks(port, "big.pdf", "", Block(), kBlocks); }

// The reference: the same bytes written to a new file and flushed.
bool WriteAndFlush(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  for (int i = 0; i < kBlocks; ++i) {
    if (!WriteAll(fd.get(), Block(), path)) return false;
  }
  return ::fsync(fd.get()) == 0 && fd.close();
}

// The second reference: dd copying `from` (in the page cache) to `to`.
bool CopyWithDd(const std::string& from, const std::string& to) {
  const std::string command = "dd if='" + from + "' of='" + to + "' bs=1M conv=fsync status=none";
  return std::system(command.c_str()) == 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_LargeUpload(benchmark::State& state) {
  LoopbackService archive(UploadsDocument, /*listen=*/true);
  if (!archive.listening()) return state.SkipWithError("no loopback interface");
  HandOver handOver;
  SetLogSink([&handOver](std::string_view entry) {
    if (entry.find(": Processing: ") == std::string_view::npos) return;
    const size_t peak = StatusBytes("VmHWM");
    std::lock_guard lock(handOver.mu);
    handOver.at = Clock::now();
    handOver.peak = peak;
    handOver.cv.notify_all();
  });

  double uploadTotal = 0, referenceTotal = 0, ddTotal = 0;
  size_t growth = 0;
  const std::string reference = archive.root.dir.path() + "/reference";
  const std::string source = archive.root.dir.path() + "/source";
  if (!WriteAndFlush(source)) return state.SkipWithError("source write failed");
  for (auto _ : state) {
    ::sync();
    const auto referenceStart = Clock::now();
    if (!WriteAndFlush(reference)) return state.SkipWithError("reference write failed");
    referenceTotal += Seconds(Clock::now() - referenceStart);
    ::unlink(reference.c_str());

    ::sync();
    const auto ddStart = Clock::now();
    if (!CopyWithDd(source, reference)) return state.SkipWithError("dd failed");
    ddTotal += Seconds(Clock::now() - ddStart);
    ::unlink(reference.c_str());

    ::sync();
    {
      std::lock_guard lock(handOver.mu);
      handOver.at.reset();
    }
    ResetPeakMemory();
    const size_t before = StatusBytes("VmRSS");
    const auto start = Clock::now();
    if (!Upload(archive.port())) return state.SkipWithError("upload failed");
    std::unique_lock lock(handOver.mu);
    if (!handOver.at) return state.SkipWithError("the upload was never handed over");
    const double took = Seconds(*handOver.at - start);
    uploadTotal += took;
    growth = std::max(growth, handOver.peak > before ? handOver.peak - before : 0);
    state.SetIterationTime(took);
  }
  SetLogSink([](std::string_view) {});

  const double n = static_cast<double>(state.iterations());
  state.counters["reference_ms"] = referenceTotal / n * 1e3;
  state.counters["ratio"] = uploadTotal / referenceTotal;
  state.counters["dd_ms"] = ddTotal / n * 1e3;
  state.counters["ratio_dd"] = uploadTotal / ddTotal;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlockSize);
}

BENCHMARK(BM_LargeUpload)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
