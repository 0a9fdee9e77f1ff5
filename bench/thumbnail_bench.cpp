// Thumbnails: one of a one-page PDF beside the `vipsthumbnail` command on the
// same file, what they cost on disk for papers of every kind and form, and
// GET /find over 10,000 documents while their missing thumbnails are made at
// start beside the same /find without thumbnails, round by round in the same
// run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/message.h"
#include "api/server.h"
#include "bench/support/corpus.h"
#include "common/file.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "processor/store.h"
#include "processor/thumbnails.h"
#include "render/thumbnail.h"
#include "tests/support/papers.h"

extern char** environ;

namespace tessaly::bench {
namespace {

using testing::Paper;
using testing::PaperForm;

// A one-page invoice drawn as a text PDF, once for every case.
const std::string& OnePagePdf() {
  static ScratchDir dir;
  static const std::string path = [] {
    const std::string file = dir.path() + "/invoice.pdf";
    (void)testing::WritePaper(testing::MakePaper("invoice", "en", PaperForm::kTextPdf, 11), file);
    return file;
  }();
  return path;
}

// Runs `argv` with its output thrown away; false when it fails.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// `files` copies of the one-page PDF (links), for a run over several.
std::vector<std::string> Copies(const ScratchDir& dir, int files) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(dir.path() + "/invoice-" + std::to_string(i) + ".pdf");
    (void)::link(OnePagePdf().c_str(), paths.back().c_str());
  }
  return paths;
}

// The service's thumbnail of each file, written beside it as the service
// writes its own, `files` at a time.
void BM_ThumbnailOnePagePdf(benchmark::State& state) {
  ScratchDir dir;
  const std::vector<std::string> paths = Copies(dir, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      Result<std::string> picture = render::PagePicture(path, 0, render::kThumbnailSize);
      if (!picture) return state.SkipWithError(picture.error().text().c_str());
      if (!WriteFile(path + ".webp", *picture, 0644)) return state.SkipWithError("write failed");
      bytes = picture->size();
    }
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(paths.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ThumbnailOnePagePdf)
    ->ArgName("files")
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: the `vipsthumbnail` command making the same picture of the
// same files (one process for them all), as a user runs it.
void BM_VipsthumbnailCommand(benchmark::State& state) {
  ScratchDir dir;
  const std::vector<std::string> paths = Copies(dir, static_cast<int>(state.range(0)));
  std::vector<std::string> argv = {"/usr/bin/vipsthumbnail"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  for (const std::string arg : {"--size", "240x320>", "-o", "%s.webp[Q=70,strip]"}) {
    argv.push_back(arg);
  }
  for (auto _ : state) {
    if (!Run(argv)) return state.SkipWithError("vipsthumbnail failed");
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(paths.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VipsthumbnailCommand)
    ->ArgName("files")
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The thumbnails of papers of every kind and form, in English: their mean
// and largest size on disk.
void BM_ThumbnailSizes(benchmark::State& state) {
  ScratchDir dir;
  std::vector<std::string> paths;
  for (const std::string& kind : testing::PaperKinds()) {
    for (const PaperForm form :
         {PaperForm::kTextPdf, PaperForm::kScanPdf, PaperForm::kPhotoJpeg, PaperForm::kPhotoPng}) {
      const Paper paper = testing::MakePaper(kind, "en", form, 5);
      paths.push_back(dir.path() + "/" + paper.name);
      if (!testing::WritePaper(paper, paths.back())) return state.SkipWithError("cannot draw");
    }
  }
  size_t total = 0, largest = 0;
  for (auto _ : state) {
    total = largest = 0;
    for (const std::string& path : paths) {
      Result<std::string> picture = render::PagePicture(path, 0, render::kThumbnailSize);
      if (!picture) return state.SkipWithError(picture.error().text().c_str());
      total += picture->size();
      largest = std::max(largest, picture->size());
    }
  }
  state.counters["papers"] = static_cast<double>(paths.size());
  state.counters["mean_KB"] = static_cast<double>(total) / paths.size() / 1024;
  state.counters["max_KB"] = static_cast<double>(largest) / 1024;
}
BENCHMARK(BM_ThumbnailSizes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 10,000 generated documents, each with a stored copy (a link to one drawn
// invoice), made once for every round.
struct Archive {
  Archive() : base(dir.path() + "/documents") {
    (void)MakeDirs(base + "/index");
    (void)MakeDirs(base + "/store");
    const std::vector<processor::DocumentRef> docs = GenerateDocuments(10000, base);
    for (const processor::DocumentRef& doc : docs) {
      copies[doc->ID] = processor::StoredCopy(base, *doc);
      ids.push_back(doc->ID);
      (void)::link(OnePagePdf().c_str(), copies[doc->ID].c_str());
    }
    (void)WriteFile(base + "/index/master.json", processor::IndexJson(docs), 0644);
  }
  std::string Thumbs() const { return base + "/cache/thumbs"; }
  ScratchDir dir;
  std::string base;
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::string> copies;
};

const Archive& TenThousand() {
  static const Archive archive;
  return archive;
}

int FilesIn(const std::string& folder) {
  std::error_code ec;
  int files = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++files;
  }
  return files;
}

// Who makes the thumbnails while /find is timed: nobody (thumbnails off);
// the service's maker (its pause as the service sets it: giving way to the
// scans on the shared pool); or one that never gives way (its longest pause
// 0), as the service's did before.
enum class Maker { kNone, kService, kNeverGivingWay };

// Lets a maker's thread on to its next page while open, and holds it there
// while closed, so that a maker that runs all along works only in its own
// slices of time.
class Gate {
 public:
  void Set(bool open) {
    {
      std::lock_guard lock(mu);
      isOpen = open;
    }
    changed.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return isOpen; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool isOpen = false;
};

// The archive opened once with thumbnails off, served as the service serves
// it, and two makers of the thumbnails it lacks, started once (the
// service's from the first document on, the other from the last back), each
// held at its gate outside its own slices of time.
struct FindBench {
  explicit FindBench(const Archive& generated) : archive(generated) {
    std::error_code ec;
    std::filesystem::remove_all(archive.Thumbs(), ec);
    Result<std::unique_ptr<processor::Processor>> opened = processor::Processor::Open(
        {.baseDir = archive.base,
         .analyzer = std::make_unique<processor::KimiClient>(processor::KimiSettings{})});
    if (opened) proc = std::move(*opened);
    if (proc) server = std::make_unique<api::Server>(proc.get());
    req.method = "GET";
    req.path = "/find";
    req.rawQuery = "q=zahl";
    req.target = "/find?q=zahl";
    service = MakerBehind(gates[0], {});
    service->Start(archive.ids);
    eager = MakerBehind(gates[1], {.longest = std::chrono::milliseconds(0)});
    eager->Start({archive.ids.rbegin(), archive.ids.rend()});
  }
  ~FindBench() {
    for (Gate& gate : gates) gate.Set(true);
  }

  std::unique_ptr<processor::Thumbnails> MakerBehind(Gate& gate, processor::ThumbnailPause pause) {
    return std::make_unique<processor::Thumbnails>(
        archive.Thumbs(),
        [this, &gate](std::string_view id) -> std::optional<std::string> {
          gate.Pass();
          return archive.copies.at(std::string(id));
        },
        pause);
  }

  // The thumbnails the service's maker makes in `span`, while /find is asked
  // every `every` when given.
  int Made(std::chrono::milliseconds span, std::optional<std::chrono::milliseconds> every) {
    const int before = FilesIn(archive.Thumbs());
    gates[0].Set(true);
    const auto start = std::chrono::steady_clock::now();
    if (every) {
      for (auto at = start; at < start + span; at += *every) {
        std::this_thread::sleep_until(at);
        benchmark::DoNotOptimize(server->ServeHTTP(req));
      }
    }
    std::this_thread::sleep_until(start + span);
    gates[0].Set(false);
    return FilesIn(archive.Thumbs()) - before;
  }

  // GET /find?q=zahl (a typed prefix: every document looked at) flat out
  // for `span` with the gate of `maker` open; each request's time in ms is
  // added to `times`. How many thumbnails were made then, or -1 when /find
  // failed.
  int Slice(Maker maker, std::chrono::milliseconds span, std::vector<double>& times) {
    Gate* gate = maker == Maker::kService          ? &gates[0]
                 : maker == Maker::kNeverGivingWay ? &gates[1]
                                                   : nullptr;
    const int before = FilesIn(archive.Thumbs());
    if (gate) gate->Set(true);
    const auto end = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < end;) {
      api::Response resp = server->ServeHTTP(req);
      benchmark::DoNotOptimize(resp);
      const auto after = std::chrono::steady_clock::now();
      if (resp.status != 200) return -1;
      times.push_back(std::chrono::duration<double, std::milli>(after - now).count());
      now = after;
    }
    if (gate) gate->Set(false);
    return FilesIn(archive.Thumbs()) - before;
  }

  const Archive& archive;
  std::unique_ptr<processor::Processor> proc;
  std::unique_ptr<api::Server> server;
  api::Request req;
  Gate gates[2];  // declared before the makers, so that they outlive them
  std::unique_ptr<processor::Thumbnails> service, eager;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One round: slices of 0.25 s with each maker in turn, 32 times over, the
// order turned from one turn to the next, so that a change in the machine's
// load meets every maker alike; the ratios are of the round's own medians.
// A maker held at its gate counts the time held towards its pause, so the
// service's makes more in its slices than it would at its own pace: a
// harder test than the service meets.
FindBench& TheFindBench() {
  static FindBench bench(TenThousand());
  return bench;
}

void BM_FindWhileThumbnailsAreMade(benchmark::State& state) {
  FindBench& bench = TheFindBench();
  if (!bench.server) return state.SkipWithError("cannot open the archive");
  constexpr std::chrono::milliseconds kSlice{250};
  constexpr int kTurns = 32;
  static int turn = 0;
  std::map<Maker, std::vector<double>> times;
  std::map<Maker, int> made;
  for (auto _ : state) {
    for (int i = 0; i < kTurns; ++i) {
      std::array<Maker, 3> order = {Maker::kNone, Maker::kService, Maker::kNeverGivingWay};
      std::rotate(order.begin(), order.begin() + turn++ % 3, order.end());
      for (const Maker maker : order) {
        const int slice = bench.Slice(maker, kSlice, times[maker]);
        if (slice < 0) return state.SkipWithError("/find failed");
        made[maker] += slice;
      }
    }
  }
  const double off = Median(times[Maker::kNone]);
  const double on = Median(times[Maker::kService]);
  const double eager = Median(times[Maker::kNeverGivingWay]);
  state.counters["off_ms"] = off;
  state.counters["on_ms"] = on;
  state.counters["ratio"] = on / off;
  state.counters["made_on"] = made[Maker::kService];
  state.counters["eager_ms"] = eager;
  state.counters["eager_ratio"] = eager / off;
  state.counters["made_eager"] = made[Maker::kNeverGivingWay];
}
BENCHMARK(BM_FindWhileThumbnailsAreMade)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The service's maker with a search a second beside it, and alone: slices
// of 2 s in turn, four of each; what it makes a second in each case.
void BM_ThumbnailsBesideASearchASecond(benchmark::State& state) {
  FindBench& bench = TheFindBench();
  if (!bench.server) return state.SkipWithError("cannot open the archive");
  constexpr std::chrono::milliseconds kSlice{2000}, kEvery{1000};
  constexpr int kTurns = 4;
  int searching = 0, alone = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTurns; ++i) {
      searching += bench.Made(kSlice, kEvery);
      alone += bench.Made(kSlice, std::nullopt);
    }
  }
  const double seconds = std::chrono::duration<double>(kSlice).count() * kTurns;
  state.counters["per_s_searched"] = searching / seconds;
  state.counters["per_s_alone"] = alone / seconds;
  state.counters["ratio"] = alone > 0 ? static_cast<double>(searching) / alone : 0;
}
BENCHMARK(BM_ThumbnailsBesideASearchASecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
