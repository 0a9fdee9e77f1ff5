// Search over a loaded catalogue: a linear scan of the lower-cased fields.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/timestamp.h"
#include "processor/processor.h"

namespace tessaly::processor {
namespace {

constexpr const char* kWords[] = {
    "invoice", "total", "amount", "due",      "payment", "account",     "Rechnung", "Betrag",
    "Müller",  "GmbH",  "Straße", "facture",  "TVA",     "électricité", "reçu",     "Квитанция",
    "number",  "date",  "VAT",    "customer", "service", "period",      "meter",    "reading",
    "€",       "EUR",   "IBAN",   "BIC",      "thank",   "you",         "order",    "item"};
constexpr const char* kCategories[] = {"invoice", "receipt", "letter", "contract",
                                       "bank statement"};
constexpr const char* kVendors[] = {
    "Stadtwerke München", "EDF", "Deutsche Telekom", "IKEA", "Café Central", "Amazon EU S.à r.l."};

// A page of text of about `words` words, with line breaks.
std::string Page(std::mt19937& rng, int words) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  for (int i = 0; i < words; ++i) {
    text += kWords[pick(rng)];
    text += i % 12 == 11 ? '\n' : ' ';
    // Numbers come on top of the `words` words: for 400 words, i = 0, 17, ..., 391 adds 24 of
    // them, each like "4821,7".
    if (i % 17 == 0)
      text += std::to_string(rng() % 10000) + "," + std::to_string(rng() % 100) + " ";
  }
  return text;
}

// A data root whose index holds `count` documents, removed when it goes.
class Catalogue {
 public:
  explicit Catalogue(int count) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside `pattern` itself, so the string then holds the created
    // directory's name.
    root_ = mkdtemp(pattern.data()) ? pattern : "";
    // The fixed seed repeats the same draws on each run, which keeps results comparable. Adding or
    // moving a draw changes the content generated after it.
    std::mt19937 rng(42);
    std::vector<DocumentRef> docs;
    for (int i = 0; i < count; ++i) {
      auto d = std::make_shared<Document>();
      char id[16];
      // Twelve hex digits and the final null fit in the 16 bytes. The loop index makes each ID
      // distinct: 255 becomes 0000000000ff.
      std::snprintf(id, sizeof id, "%012x", i);
      d->ID = id;
      d->Hash = d->ID + std::string(52, '0');
      d->Filename = "scan-" + std::to_string(i) + ".pdf";
      d->Category = kCategories[rng() % std::size(kCategories)];
      d->Summary = Page(rng, 20);
      d->FullText = Page(rng, 400);
      // The two paths are only recorded in the index; the constructor creates neither file.
      d->PDFPath = root_ + "/documents/store/" + d->ID + ".pdf";
      d->RecordPath = root_ + "/documents/records/" + d->Category + "/" + d->ID + ".md";
      d->ProcessedAt = Timestamp::Now();
      d->IsExpense = rng() % 2 == 0;
      if (d->IsExpense) {
        d->Amount = std::to_string(rng() % 1000) + ".00 EUR";
        d->Vendor = kVendors[rng() % std::size(kVendors)];
      }
      docs.push_back(std::move(d));
    }
    // One document with a word that no other has.
    auto rare = std::make_shared<Document>(*docs[static_cast<size_t>(count / 2)]);
    // The copy is edited and put back in the same slot, so the number of documents stays `count`,
    // which must be at least 1. For 1000 it is index 500, ID 0000000001f4.
    rare->FullText += "\nZählerstand Xylophon-7";
    docs[static_cast<size_t>(count / 2)] = rare;

    // The index goes under the directory that the processor gets as baseDir, and is written before
    // the processor is built.
    const std::string indexDir = root_ + "/documents/index";
    (void)MakeDirs(indexDir);
    (void)WriteFile(indexDir + "/master.json", IndexJson(docs), 0644);
    proc_ = std::make_unique<Processor>(Settings{.baseDir = root_ + "/documents"});
  }
  ~Catalogue() {
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec` rather than by throwing out of
    // the destructor.
    std::filesystem::remove_all(root_, ec);
  }

  const Processor& proc() const { return *proc_; }

 private:
  std::string root_;
  std::unique_ptr<Processor> proc_;
};

const Catalogue& Shared(int count) {
  static std::map<int, std::unique_ptr<Catalogue>> catalogues;
  // A null entry means this size has not been built yet. The benchmark library may call a function
  // several times to settle its iteration count, so the catalogue is kept until the program exits
  // instead of being rebuilt.
  auto& c = catalogues[count];
  if (!c) c = std::make_unique<Catalogue>(count);
  return *c;
}

void Run(benchmark::State& state, const char* query) {
  // Fetched before the timed loop, so building the catalogue does not count towards the search
  // time.
  const Processor& proc = Shared(static_cast<int>(state.range(0))).proc();
  size_t hits = 0;
  for (auto _ : state) {
    auto results = proc.Search(query);
    // A false result counts as 0 hits and does not stop the benchmark, so check this counter when
    // a timing looks odd.
    hits = results ? results->size() : 0;
    benchmark::DoNotOptimize(results);
  }
  state.counters["hits"] = static_cast<double>(hits);
  // Items are the catalogue's documents, not the hits: 50 iterations over 10,000 documents report
  // 500,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SearchCommonWord(benchmark::State& state) { Run(state, "INVOICE"); }
void BM_SearchRareWord(benchmark::State& state) { Run(state, "xylophon"); }
void BM_SearchMissing(benchmark::State& state) { Run(state, "nothing like this"); }
// Differs in case from the stored "Zählerstand", including the non-ASCII letter, so a match needs
// more than ASCII lower-casing.
void BM_SearchNonAscii(benchmark::State& state) { Run(state, "ZÄHLERSTAND"); }
void BM_SearchEmpty(benchmark::State& state) { Run(state, ""); }

BENCHMARK(BM_SearchCommonWord)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRareWord)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchMissing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchNonAscii)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchEmpty)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly::processor

// Defines main(), so this file cannot be linked into one program with bench/main.cpp, which has
// its own.
BENCHMARK_MAIN();
