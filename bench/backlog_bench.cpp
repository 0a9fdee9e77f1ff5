// A first import: a backlog of distinct scans found in the inbox at the start,
// drained by the watcher against a loopback stand-in for the analysis service
// that takes a fixed time per call and takes at most four calls at once (a
// fifth is refused with 429, as a rate-limited service refuses it). The same
// backlog is drained with one worker, the reference, and with four, in the
// same run; the figure to read is their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/corpus.h"
#include "common/file.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "tests/support/fake_analysis_server.h"
#include "watcher/watcher.h"

namespace tessaly::bench {
namespace {

using Clock = std::chrono::steady_clock;

// How many calls the stand-in takes at once.
constexpr int kAcceptedAtOnce = 4;

// The entries of `dir` other than "." and "..".
int CountEntries(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(stream);
  return count;
}

struct Drained {
  double seconds = 0;
  int refused = 0;  // calls the stand-in refused for being one too many
  bool ok = false;
};

// Drains a backlog of `files` scans with `workers` workers, against a
// stand-in that takes `perCall` per analysis.
Drained Drain(int files, std::chrono::milliseconds perCall, int workers) {
  Drained out;
  const DataRoot root;
  const std::string& base = root.base;
  const std::string inbox = base + "/inbox";
  for (int i = 0; i < files; ++i) {
    const std::string path = inbox + "/scan-" + std::to_string(i) + ".pdf";
    if (!WriteFile(path, "%PDF-1.7 backlog scan " + std::to_string(i) + "\n%%EOF\n", 0644)) {
      return out;
    }
  }

  testing::FakeAnalysisServer analysis;
  std::atomic<int> inFlight{0}, refused{0};
  analysis.SetHandler([&](const testing::RecordedRequest&) {
    if (++inFlight > kAcceptedAtOnce) {
      --inFlight;
      ++refused;
      return testing::CannedReply{.status = 429, .body = "too many calls at once"};
    }
    std::this_thread::sleep_for(perCall);
    --inFlight;
    return testing::FakeAnalysisServer::DefaultReply();
  });
  auto proc = processor::Processor::Open(
      {.baseDir = base,
       .analyzer = std::make_unique<processor::KimiClient>(
           processor::KimiSettings{.apiKey = "k", .apiURL = analysis.url()})});
  if (!proc) return out;
  // The files lie still from the start: the stillness that the start-up
  // sweep waits for is cut short, so that only the analyses are measured.
  auto made = watcher::New(proc->get(), inbox,
                           {.openStillness = std::chrono::milliseconds(50), .workers = workers});
  if (!made) return out;
  std::unique_ptr<watcher::Watcher> w = std::move(*made);

  const auto start = Clock::now();
  std::thread watching([&] { w->Watch(); });
  while (CountEntries(inbox) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w->Stop();
  watching.join();
  out.refused = refused.load();
  out.ok =
      CountEntries(inbox) == 0 && (*proc)->ListDocuments().size() == static_cast<size_t>(files);
  return out;
}

// range(0) files, range(1) milliseconds per analysis.
void BM_Backlog(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::chrono::milliseconds perCall(state.range(1));
  for (auto _ : state) {
    const Drained one = Drain(files, perCall, 1);
    const Drained four = Drain(files, perCall, 4);
    if (!one.ok || !four.ok) return state.SkipWithError("the backlog was not archived");
    state.SetIterationTime(four.seconds);
    state.counters["one_worker_s"] = one.seconds;
    state.counters["four_workers_s"] = four.seconds;
    state.counters["speedup"] = one.seconds / four.seconds;
    state.counters["ideal_four_s"] =
        std::chrono::duration<double>(perCall).count() * files / kAcceptedAtOnce;
    state.counters["refused"] = one.refused + four.refused;
  }
}

// The short case is a quick look; the long one is the first import as
// specified: 200 scans at 2 s each (about 500 s for both drains).
BENCHMARK(BM_Backlog)
    ->Args({40, 500})
    ->Args({200, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessaly::bench
