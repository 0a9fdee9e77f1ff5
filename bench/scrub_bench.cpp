// The check of the stored copies, unpaced, beside `sha256sum` over the same
// files in the same iteration: 64 copies of 4 MiB of random bytes each,
// catalogued with their records, read from the page cache by both (each
// reads them once before it is timed). The figure is the scrub's rate as a share of sha256sum's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/sha256.h"
#include "processor/catalogue.h"
#include "processor/record.h"
#include "processor/scrub.h"
#include "processor/store.h"

extern char** environ;

namespace tessaly::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 64;
constexpr size_t kCopySize = 4 << 20;

// Runs sha256sum over `paths`, its output thrown away; its time.
double Sha256sumSeconds(const std::vector<std::string>& paths) {
  std::vector<std::string> words = {"sha256sum"};
  words.insert(words.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_ScrubBesideSha256sum(benchmark::State& state) {
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("tessaly-scrub-bench-" + std::to_string(::getpid())))
                               .string();
  std::filesystem::create_directories(base + "/store");
  processor::Catalogue catalogue(base + "/index/master.json");
  std::vector<std::string> paths;
  std::mt19937_64 rng(7);
  std::string content(kCopySize, '\0');
  for (int i = 0; i < kCopies; ++i) {
    for (size_t at = 0; at + 8 <= content.size(); at += 8) {
      const uint64_t word = rng();
      std::memcpy(content.data() + at, &word, 8);
    }
    auto doc = std::make_shared<processor::Document>();
    doc->Hash = Sha256Hex(content);
    doc->ID = doc->Hash.substr(0, 12);
    doc->Category = "bench";
    doc->PDFPath = processor::StorePath(base, doc->ID, ".pdf");
    doc->RecordPath = processor::RecordPath(base, doc->Category, doc->ID);
    if (!WriteFile(doc->PDFPath, content, 0644) || !processor::WriteRecord(doc->RecordPath, *doc)) {
      state.SkipWithError("cannot write the archive");
    }
    paths.push_back(doc->PDFPath);
    (void)catalogue.Commit(doc);
  }
  processor::Scrubber scrubber(base, catalogue, {.days = 1, .bytesPerSecond = 0});
  Sha256sumSeconds(paths);  // both read from the page cache from here on
  scrubber.RunPass();

  const double bytes = static_cast<double>(kCopies) * kCopySize;
  double scrubTotal = 0, sumTotal = 0;
  for (auto _ : state) {
    const double sum = Sha256sumSeconds(paths);
    if (sum < 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    const auto start = Clock::now();
    const std::vector<processor::ScrubFinding> found = scrubber.RunPass();
    const double scrub = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(found);
    if (!found.empty()) state.SkipWithError("a sound copy was reported");
    scrubTotal += scrub;
    sumTotal += sum;
    state.SetIterationTime(scrub);
  }
  state.counters["scrub_MBps"] = bytes * static_cast<double>(state.iterations()) / scrubTotal / 1e6;
  state.counters["sha256sum_MBps"] =
      bytes * static_cast<double>(state.iterations()) / sumTotal / 1e6;
  state.counters["rate_vs_sha256sum"] = sumTotal / scrubTotal;
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_ScrubBesideSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tessaly::bench
