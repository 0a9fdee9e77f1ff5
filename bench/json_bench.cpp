// Writing JSON: the index form and the API form of generated catalogues, and
// the /docs and /search answers as the handlers build them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "api/message.h"
#include "api/server.h"
#include "bench/support/corpus.h"
#include "bench/support/loopback_service.h"
#include "common/file.h"
#include "common/json_writer.h"
#include "processor/processor.h"

namespace tessaly::bench {
namespace {

using processor::DocumentRef;

// Generates the set for `count` on the first request and returns the same one after that. The
// library may call a benchmark function several times while it settles on an iteration count, and
// those calls then reuse the documents. The returned reference stays valid when another count is
// added, because a `std::map` does not move its elements.
const std::vector<DocumentRef>& Documents(int count) {
  static std::map<int, std::vector<DocumentRef>> sets;
  auto& docs = sets[count];
  if (docs.empty()) docs = GenerateDocuments(count, "/home/user/documents");
  return docs;
}

// Each iteration gets a string of its own, so the time includes allocating and freeing the text as
// well as writing it. `bytes` keeps the size from the last iteration, which stands for them all
// because the documents do not change between iterations.
void BM_WriteIndexForm(benchmark::State& state) {
  const auto& docs = Documents(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = processor::IndexJson(docs);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteApiForm(benchmark::State& state) {
  const auto& docs = Documents(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter out;
    // Starts at 2 for the array's opening and closing brackets. The pass that adds up the hints
    // runs inside the timed loop, so its cost counts towards the API form's figure.
    size_t size = 2;
    for (const DocumentRef& doc : docs) size += processor::JsonSizeHint(*doc);
    out.Reserve(size);
    out.BeginArray();
    for (const DocumentRef& doc : docs) processor::WriteDocument(out, *doc);
    out.EndArray();
    std::string text = out.Take();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Reference: copying the same number of bytes into a new buffer.
void BM_WriteReferenceCopy(benchmark::State& state) {
  const std::string text = processor::IndexJson(Documents(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // The constructor fills the new buffer with zeros before `memcpy` overwrites it, so the time
    // covers the allocation, that fill and the copy.
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The writer's own work without the cost of memory touched for the first
// time: the catalogue written again and again into one buffer kept warm, in
// the index form (indent 2) or the API form (indent 0).
void WriteWarm(benchmark::State& state, int indent) {
  const auto& docs = Documents(static_cast<int>(state.range(0)));
  std::string buffer = processor::IndexJson(docs);  // touched once before timing
  size_t bytes = 0;
  for (auto _ : state) {
    // The one buffer goes round: it is moved into the writer here and comes back through `Take`
    // below. Without that hand-back the next iteration would start from a moved-from string and
    // lose the warm memory.
    JsonWriter out(indent, std::move(buffer));
    out.BeginArray();
    for (const DocumentRef& doc : docs) processor::WriteDocument(out, *doc);
    out.EndArray();
    buffer = out.Take();
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteIndexFormWarm(benchmark::State& state) { WriteWarm(state, 2); }
void BM_WriteApiFormWarm(benchmark::State& state) { WriteWarm(state, 0); }

// Reference for the warm figures: copying the same bytes into a buffer kept warm.
void BM_WriteReferenceCopyWarm(benchmark::State& state) {
  const std::string text = processor::IndexJson(Documents(static_cast<int>(state.range(0))));
  // Made outside the loop, so its memory is already allocated and touched and only the `memcpy` is
  // timed.
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_WriteIndexFormWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteApiFormWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteReferenceCopyWarm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndexForm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteApiForm)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteReferenceCopy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Whole answers through the real handlers.

using Service = LoopbackService;

// Starts one service per document count on first use and keeps it for later calls, so both /search
// cases share the one over 100,000 documents.
Service& Services(int count) {
  static std::map<int, std::unique_ptr<Service>> services;
  auto& s = services[count];
  if (!s) s = std::make_unique<Service>(count);
  return *s;
}

// Calls the server's handler directly with one request built before the loop, so no socket or
// request parsing is timed. Callers pass the query without its question mark: "/search" and
// "q=ZephyrQuartz" give the target "/search?q=ZephyrQuartz", while an empty query leaves the path
// alone.
void Answer(benchmark::State& state, const std::string& path, const std::string& query) {
  Service& service = Services(static_cast<int>(state.range(0)));
  api::Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = query;
  req.target = query.empty() ? path : path + "?" + query;
  size_t bytes = 0;
  for (auto _ : state) {
    api::Response resp = service.server->ServeHTTP(req);
    // An answer can carry its content in `body` and in `pieces`, so both sizes are added, without
    // joining them inside the timed loop.
    bytes = resp.body.size() + resp.pieces.size();
    benchmark::DoNotOptimize(resp);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_AnswerDocs(benchmark::State& state) { Answer(state, "/docs", ""); }
void BM_AnswerSearchNoHit(benchmark::State& state) {
  // This is the word of the next benchmark with three more letters, so text that holds just
  // "ZephyrQuartz" does not contain it.
  Answer(state, "/search", "q=ZephyrQuartzite");
}
void BM_AnswerSearchRareWord(benchmark::State& state) {
  Answer(state, "/search", "q=ZephyrQuartz");
}

// The argument is the number of documents, which `Answer` reads through `state.range(0)` to pick
// the service.
BENCHMARK(BM_AnswerDocs)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerSearchNoHit)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerSearchRareWord)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::bench
