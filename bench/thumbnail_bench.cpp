// Thumbnails: one of a one-page PDF beside the `vipsthumbnail` command on the
// same file, what they cost on disk for papers of every kind and form, and
// GET /find over 10,000 documents while their missing thumbnails are made at
// start beside the same /find without thumbnails, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/message.h"
#include "api/server.h"
#include "bench/support/corpus.h"
#include "common/file.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "processor/store.h"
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

// 10,000 generated documents, each with a stored copy (links to one drawn
// invoice) and no thumbnail, opened with thumbnails on or off.
struct Archive {
  explicit Archive(bool thumbnails) : base(dir.path() + "/documents") {
    (void)MakeDirs(base + "/index");
    (void)MakeDirs(base + "/store");
    const std::vector<processor::DocumentRef> docs = GenerateDocuments(10000, base);
    for (const processor::DocumentRef& doc : docs) {
      (void)::link(OnePagePdf().c_str(), processor::StoredCopy(base, *doc).c_str());
    }
    (void)WriteFile(base + "/index/master.json", processor::IndexJson(docs), 0644);
    proc = *processor::Processor::Open(
        {.baseDir = base,
         .analyzer = std::make_unique<processor::KimiClient>(processor::KimiSettings{}),
         .thumbnails = thumbnails});
    server = std::make_unique<api::Server>(proc.get());
  }
  int Made() const {
    std::error_code ec;
    int made = 0;
    for (auto it = std::filesystem::directory_iterator(base + "/cache/thumbs", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++made;
    }
    return made;
  }
  ScratchDir dir;
  std::string base;
  std::unique_ptr<processor::Processor> proc;
  std::unique_ptr<api::Server> server;
};

// GET /find?q=zahl (a typed prefix: every document looked at) over the
// archive; with thumbnails, while the thread makes the missing ones.
// Each archive is opened once for all the runs of its case, so that its
// thumbnails are made all through them; the one with thumbnails only once the
// case without them has run.
Archive& ArchiveWith(bool thumbnails) {
  if (thumbnails) {
    static Archive with(true);
    return with;
  }
  static Archive without(false);
  return without;
}

void BM_FindWhileThumbnailsAreMade(benchmark::State& state) {
  const bool thumbnails = state.range(0) != 0;
  Archive& archive = ArchiveWith(thumbnails);
  api::Request req;
  req.method = "GET";
  req.path = "/find";
  req.rawQuery = "q=zahl";
  req.target = "/find?q=zahl";
  const int before = archive.Made();
  for (auto _ : state) {
    api::Response resp = archive.server->ServeHTTP(req);
    if (resp.status != 200) return state.SkipWithError(resp.body.c_str());
    benchmark::DoNotOptimize(resp);
  }
  // How many were made while /find was timed, and in all so far.
  state.counters["made_meanwhile"] = archive.Made() - before;
  state.counters["made_in_all"] = archive.Made();
}
BENCHMARK(BM_FindWhileThumbnailsAreMade)
    ->ArgName("thumbnails")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(10)
    ->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
