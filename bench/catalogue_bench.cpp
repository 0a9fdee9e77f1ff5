// The catalogue at scale: loading the index, committing to it, and searching
// it, each beside a reference that does the same plain work in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/support/corpus.h"
#include "bench/support/loopback_upload.h"
#include "common/file.h"
#include "common/text.h"
#include "processor/catalogue.h"

namespace tessaly::bench {
namespace {

using processor::Catalogue;
using processor::DocumentRef;

// An index file of `count` generated documents in a data root of its own.
struct IndexFile {
  explicit IndexFile(int count) : root(count) {}
  DataRoot root;
  const std::string& base = root.base;
  const std::string& path = root.indexPath;
  const size_t bytes = root.indexBytes;
};

const IndexFile& Index(int count) {
  static std::map<int, std::unique_ptr<IndexFile>> files;
  auto& file = files[count];
  if (!file) file = std::make_unique<IndexFile>(count);
  return *file;
}

// A loaded catalogue of `count` documents, kept for the search benchmarks.
const Catalogue& Loaded(int count) {
  static std::map<int, std::unique_ptr<Catalogue>> catalogues;
  auto& c = catalogues[count];
  if (!c) c = std::make_unique<Catalogue>(Index(count).path);
  return *c;
}

// ---------------------------------------------------------------------------
// Loading.

void BM_Load(benchmark::State& state) {
  const IndexFile& index = Index(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto catalogue = std::make_unique<Catalogue>(index.path);
    benchmark::ClobberMemory();
    state.PauseTiming();  // letting go of it is no part of loading
    catalogue.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * index.bytes));
}

// Reference: reading the same file and building Boost.JSON's DOM of it.
void BM_LoadReferenceJsonDom(benchmark::State& state) {
  const IndexFile& index = Index(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = ReadFile(index.path);
    boost::system::error_code ec;
    auto dom = std::make_unique<boost::json::value>(boost::json::parse(*text, ec));
    benchmark::ClobberMemory();
    state.PauseTiming();
    dom.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * index.bytes));
}

// The memory of one load, in a child process of its own so that nothing
// else in this one counts: the peak while loading, and what stays once
// loaded, each over the file's size.
void BM_LoadMemory(benchmark::State& state) {
  const IndexFile& index = Index(static_cast<int>(state.range(0)));
  double figures[2] = {0, 0};
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ::malloc_trim(0);  // the parent's freed memory goes, so that the load takes fresh pages
      const size_t before = StatusBytes("VmRSS");
      std::ofstream("/proc/self/clear_refs") << "5";  // starts the peak afresh
      Catalogue catalogue(index.path);
      double out[2] = {static_cast<double>(StatusBytes("VmHWM") - before),
                       static_cast<double>(StatusBytes("VmRSS") - before)};
      (void)!::write(fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    (void)!::read(fds[0], figures, sizeof figures);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
  }
  state.counters["file_MB"] = static_cast<double>(index.bytes) / 1e6;
  state.counters["peak_over_file"] = figures[0] / static_cast<double>(index.bytes);
  state.counters["rest_over_file"] = figures[1] / static_cast<double>(index.bytes);
}

BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LoadReferenceJsonDom)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_LoadMemory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------
// Committing at once: each commit a journal line (bench/journal_bench.cpp
// has one commit beside its reference).

// A new document for each commit, with an ID no other has.
DocumentRef NewDocument(const std::string& base) {
  return WithNewId(GenerateDocuments(1, base)[0], 'f');
}

struct CommitFixture {
  explicit CommitFixture(int count)
      : root(count), base(root.base), catalogue(std::make_unique<Catalogue>(root.indexPath)) {}
  DataRoot root;
  const std::string& base;
  std::unique_ptr<Catalogue> catalogue;
};

// The one commit fixture, of 10,000 documents; safe to reach from several
// benchmark threads at once.
CommitFixture& Commits(int count) {
  static CommitFixture fixture(count);
  return fixture;
}

// Eight writers committing at once share journal lines.
void BM_CommitEightWriters(benchmark::State& state) {
  CommitFixture& fixture = Commits(static_cast<int>(state.range(0)));
  const DocumentRef doc = NewDocument(fixture.base);
  for (auto _ : state) {
    auto next = std::make_shared<processor::Document>(*doc);
    next->ID = NewDocument(fixture.base)->ID;
    next->Hash = next->ID + std::string(52, '0');
    if (!fixture.catalogue->Commit(std::move(next))) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_CommitEightWriters)
    ->Arg(10000)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// ---------------------------------------------------------------------------
// Searching.

void Search(benchmark::State& state, std::string_view query) {
  const Catalogue& catalogue = Loaded(static_cast<int>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    auto results = catalogue.Search(query);
    hits = results ? results->size() : 0;
    benchmark::DoNotOptimize(results);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchNoHit(benchmark::State& state) { Search(state, "ZephyrQuartzite"); }
void BM_SearchRareWord(benchmark::State& state) { Search(state, "ZephyrQuartz"); }
void BM_SearchNonAscii(benchmark::State& state) { Search(state, "ZÄHLERSTAND 17"); }

// Reference: one memmem pass over the lower-cased searched text of the
// same documents, laid end to end.
void BM_SearchReferenceMemmem(benchmark::State& state) {
  const Catalogue& catalogue = Loaded(static_cast<int>(state.range(0)));
  std::string all;
  for (const DocumentRef& d : catalogue.List()) {
    for (const std::string* field : {&d->Summary, &d->FullText, &d->Category, &d->Vendor}) {
      all += ToLowerSimple(*field);
      all += '\0';
    }
  }
  for (auto _ : state) {
    const void* hit = ::memmem(all.data(), all.size(), kMissingWord.data(), kMissingWord.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

BENCHMARK(BM_SearchNoHit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNonAscii)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchReferenceMemmem)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
