// GET /find over 100,000 generated documents, each case beside the /search
// answer with no hit measured in the same run.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "api/message.h"
#include "api/server.h"
#include "bench/support/corpus.h"
#include "bench/support/loopback_service.h"
#include "common/file.h"
#include "common/fold.h"
#include "processor/processor.h"

namespace tessaly::bench {
namespace {

// The processor and its server over an index of `count` generated
// documents, loaded once for every case.
using Served = LoopbackService;

Served& Catalogue100k() {
  static Served served(100000);
  return served;
}

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The answer to GET `path`?`query`, with the size of its body and the count
// it reports.
void Answer(benchmark::State& state, const std::string& path, const std::string& query) {
  Served& served = Catalogue100k();
  api::Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = query;
  req.target = path + "?" + query;
  api::Response resp;
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    resp = served.server->ServeHTTP(req);
    if (resp.status != 200) return state.SkipWithError(resp.body.c_str());
    benchmark::DoNotOptimize(resp);
  }
  // The CPU time of every thread of the process, the scan pool's included.
  state.counters["process_cpu_ms"] =
      (ProcessCpuSeconds() - cpuBefore) * 1e3 / static_cast<double>(state.iterations());
  const std::string body = resp.body + resp.pieces.Join();
  const std::string head = body.substr(0, 24);
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1e3;
  const size_t count = head.find("\"count\":");
  if (count != std::string::npos) state.counters["count"] = std::stod(head.substr(count + 8));
}

// Reference for every case: /search for a word that no document holds.
void BM_FindReferenceSearchNoHit(benchmark::State& state) {
  Answer(state, "/search", "q=" + std::string(kMissingWord));
}

void BM_FindOneWordNoHit(benchmark::State& state) {
  Answer(state, "/find", "q=" + std::string(kMissingWord));
}

// Three words typed without their accents, each in about 40 % of the
// documents (Überweisung and Zählerstand in their folded words) and all
// three in about 17 %.
void BM_FindThreeWords(benchmark::State& state) {
  Answer(state, "/find", "q=uberweisung+zahlerstand+rechnung");
}

// The same three words, where they are rarest together: with the word of
// about 1 % of the documents.
void BM_FindThreeWordsRare(benchmark::State& state) {
  Answer(state, "/find", "q=invoice+total+" + std::string(kRareWord));
}

// 55,081 matches in the default order, the first page of 50, with the
// totals and categories of all of them.
void BM_FindDefaultSortPage(benchmark::State& state) {
  Answer(state, "/find", "q=invoice&expense=true");
}

// The first page of the whole catalogue, as the page opens with it.
void BM_FindFirstPage(benchmark::State& state) { Answer(state, "/find", "limit=50"); }

// A word still being typed: the start of "Zählerstand", without its accent.
void BM_FindTypedPrefix(benchmark::State& state) { Answer(state, "/find", "q=zahl"); }

// The same page with whole documents.
void BM_FindDefaultSortPageFull(benchmark::State& state) {
  Answer(state, "/find", "q=invoice&expense=true&full=1");
}

// A phrase and its words, and the documents ranked by where they occur.
void BM_FindPhrase(benchmark::State& state) { Answer(state, "/find", "q=%22thank+you+order%22"); }
// A vendor by one of its words, folded, and exactly as written; the
// suggestions for a vendor being typed; every tag with its count.
void BM_FindVendorWord(benchmark::State& state) { Answer(state, "/find", "vendor=munchen"); }
void BM_FindVendorIs(benchmark::State& state) {
  Answer(state, "/find", "vendor_is=Stadtwerke+M%C3%BCnchen");
}
void BM_VendorsPrefix(benchmark::State& state) { Answer(state, "/vendors", "prefix=st"); }
void BM_Tags(benchmark::State& state) { Answer(state, "/tags", ""); }

void BM_FindRelevance(benchmark::State& state) {
  Answer(state, "/find", "q=zahlerstand+muller&sort=relevance");
}

// Reference for the scan: one memmem pass, on one core, over the folded
// searched fields of every document laid end to end.
void BM_FindReferenceMemmemFolded(benchmark::State& state) {
  std::string all;
  for (const processor::DocumentRef& d : Catalogue100k().proc->ListDocuments()) {
    for (std::string_view field : processor::SearchedFields(*d)) {
      all += FoldText(field);
      all += '\0';
    }
  }
  const std::string needle = FoldText(kMissingWord);
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    const void* hit = ::memmem(all.data(), all.size(), needle.data(), needle.size());
    benchmark::DoNotOptimize(hit);
  }
  state.counters["process_cpu_ms"] =
      (ProcessCpuSeconds() - cpuBefore) * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

// A page of 50 of the 55,081 expenses that hold a common word, with their
// snippets and JSON forms, and its reference: the same finding without a
// page (the scan, the counts and the totals alone).
void BM_FindPageOf50(benchmark::State& state) {
  Answer(state, "/find", "q=invoice&expense=true&limit=50");
}
void BM_FindReferenceScanAlone(benchmark::State& state) {
  Answer(state, "/find", "q=invoice&expense=true&limit=0");
}

// The word of about 1 % of the documents: 987 hits, a page of 50.
void BM_FindRareWord(benchmark::State& state) {
  Answer(state, "/find", "q=" + std::string(kRareWord));
}

// The costliest request the limits let through, on 8 threads at once: 64
// excluded words no document holds, each beginning with a common letter, in
// a q of 4,096 bytes: each is looked for through the whole of every
// document.
void BM_FindLargestAccepted(benchmark::State& state) {
  std::string q;
  for (int i = 0; i < 64; ++i) {
    std::string word = "-e" + std::string(1, static_cast<char>('a' + i % 26)) +
                       std::string(1, static_cast<char>('a' + i / 26)) + "q";
    word.resize(63, 'x');
    q += (i > 0 ? "+" : "") + word;
  }
  Answer(state, "/find", "q=" + q);
}

BENCHMARK(BM_FindReferenceMemmemFolded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferenceScanAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPageOf50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLargestAccepted)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferenceSearchNoHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindOneWordNoHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindThreeWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindThreeWordsRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDefaultSortPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDefaultSortPageFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTypedPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPhrase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRelevance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindVendorWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindVendorIs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VendorsPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tags)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
