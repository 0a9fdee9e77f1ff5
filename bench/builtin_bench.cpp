// The built-in analysis's speed, each beside a reference in the same run:
// - a one-page photo read whole (text and fields), beside the `tesseract`
//   command on the same image with the same languages;
// - a text PDF, per page;
// - the peak memory of a process reading a 50-page scan, beside one reading a
//   one-page scan; and of one reading the scan on 8 threads at once, with
//   fewer pages read at once than threads and without;
// - learning an archive of 100,000 documents at start, beside loading its
//   index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "common/file.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/catalogue.h"
#include "processor/store.h"
#include "tests/support/papers.h"

extern char** environ;

namespace tessaly::bench {
namespace {

using testing::Paper;
using testing::PaperForm;

constexpr const char* kLanguages = "eng+deu+fra";

// The papers, drawn once into a folder of their own.
struct Papers {
  Papers() {
    photo = dir.path() + "/photo.jpg";
    Paper upright = testing::MakePaper("utility bill", "en", PaperForm::kPhotoJpeg, 5);
    upright.upsideDown = false;
    Write(upright, photo);
    upsideDown = dir.path() + "/upside-down.jpg";
    Paper turned = upright;
    turned.upsideDown = true;
    Write(turned, upsideDown);
    // Ten pages of text: an invoice's pages over and over.
    Paper text = testing::MakePaper("invoice", "de", PaperForm::kTextPdf, 2);
    const size_t pages = text.pages.size();
    while (text.pages.size() < 10) text.pages.push_back(text.pages[text.pages.size() % pages]);
    textPdf = dir.path() + "/text.pdf";
    Write(text, textPdf);
    Paper scan = testing::MakePaper("bank statement", "de", PaperForm::kScanPdf, 3);
    onePageScan = dir.path() + "/scan-1.pdf";
    Write(scan, onePageScan);
    while (scan.pages.size() < 50) scan.pages.push_back(scan.pages[0]);
    fiftyPageScan = dir.path() + "/scan-50.pdf";
    Write(scan, fiftyPageScan);
  }
  static void Write(const Paper& paper, const std::string& path) {
    if (Status written = testing::WritePaper(paper, path); !written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      std::abort();
    }
  }
  ScratchDir dir;
  std::string photo, upsideDown, textPdf, onePageScan, fiftyPageScan;
};
const Papers& GetPapers() {
  static const Papers papers;
  return papers;
}

const processor::Analyzer& Analyzer() {
  static const auto builtin = processor::builtin::NewBuiltinAnalysis({});
  return *builtin.analyzer;
}

void Analyze(benchmark::State& state, const std::string& path) {
  auto file = FileReader::Open(path);
  auto found = Analyzer().Analyze(*file, processor::MediaTypeOf(path));
  if (!found) state.SkipWithError(found.error().text().c_str());
  benchmark::DoNotOptimize(found);
}

// Runs `argv` with the environment given added to this process's, output
// thrown away; gives its peak resident memory in bytes, or -1 on failure.
long Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage = {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss * 1024;
}

// ---------------------------------------------------------------------------
// A photo.

void BM_BuiltinPhoto(benchmark::State& state) {
  const std::string& path = state.range(0) ? GetPapers().upsideDown : GetPapers().photo;
  Analyze(state, path);  // the thread's Tesseract is made once, as a worker's is
  for (auto _ : state) Analyze(state, path);
}
BENCHMARK(BM_BuiltinPhoto)
    ->ArgName("upside_down")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The reference: `tesseract FILE stdout -l eng+deu+fra`, as a user runs it
// (its OpenMP threads as it chooses), and with one thread as the service has.
void BM_TesseractCommand(benchmark::State& state) {
  const std::vector<std::string> env =
      state.range(0) ? std::vector<std::string>{"OMP_THREAD_LIMIT=1"} : std::vector<std::string>{};
  for (auto _ : state) {
    if (Run({"/usr/bin/tesseract", GetPapers().photo, "stdout", "-l", kLanguages}, env) < 0) {
      state.SkipWithError("tesseract failed");
    }
  }
}
BENCHMARK(BM_TesseractCommand)
    ->ArgName("one_thread")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// A text PDF: ten pages of a text layer, timed per page.

void BM_BuiltinTextPdf(benchmark::State& state) {
  for (auto _ : state) Analyze(state, GetPapers().textPdf);
  state.counters["per_page"] = benchmark::Counter(
      10.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuiltinTextPdf)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// ---------------------------------------------------------------------------
// Peak memory of a whole reading in a process of its own.

void BM_BuiltinScanPeakMemory(benchmark::State& state) {
  const std::string& path =
      state.range(0) == 50 ? GetPapers().fiftyPageScan : GetPapers().onePageScan;
  long peak = 0;
  for (auto _ : state) peak = Run({TESSALY_BUILTIN_READ, path, kLanguages});
  if (peak < 0) state.SkipWithError("reading failed");
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["pages_per_s"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuiltinScanPeakMemory)
    ->ArgName("pages")
    ->Arg(1)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The peak memory of a process reading the one-page scan on `threads` threads
// at once with no more than `at_once` pages read at once: 8 and 8 is each
// reading with engines of its own; 1 and 1 the reference, one reading.
void BM_BuiltinReadingsAtOncePeakMemory(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0));
  const std::string atOnce = std::to_string(state.range(1));
  long peak = 0;
  for (auto _ : state) {
    peak = Run({TESSALY_BUILTIN_READ, GetPapers().onePageScan, kLanguages, threads, atOnce});
  }
  if (peak < 0) state.SkipWithError("reading failed");
  state.counters["peak_MB"] = peak / 1e6;
}
BENCHMARK(BM_BuiltinReadingsAtOncePeakMemory)
    ->ArgNames({"threads", "at_once"})
    ->Args({1, 1})
    ->Args({8, 8})
    ->Args({8, 2})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Learning the archive at start, beside loading its index.

struct Archive {
  explicit Archive(int count) : root(count) {}
  DataRoot root;
  const std::string& base = root.base;
  const std::string& path = root.indexPath;
};
const Archive& GetArchive() {
  static const Archive archive(100000);
  return archive;
}

void BM_LoadIndex(benchmark::State& state) {
  for (auto _ : state) {
    processor::Catalogue catalogue(GetArchive().path);
    benchmark::DoNotOptimize(catalogue.Version());
  }
}
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LearnArchive(benchmark::State& state) {
  const processor::Catalogue catalogue(GetArchive().path);
  const std::vector<processor::DocumentRef> docs = catalogue.List();
  for (auto _ : state) {
    processor::builtin::ArchiveKnowledge knowledge;
    knowledge.LearnArchive(docs);
    knowledge.WaitLearned();
    benchmark::DoNotOptimize(knowledge.documents());
  }
}
BENCHMARK(BM_LearnArchive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
