// A change of many documents at once: re-tagging 10,000 documents of a
// catalogue of 100,000 as one bulk change, beside the reference of one
// commit of the whole catalogue in the same run (its index text written and
// flushed, as a commit wrote it before the journal).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "common/file.h"
#include "processor/processor.h"

namespace tessaly::bench {
namespace {

// An analysis that is never asked: the bulk change analyses nothing.
class NoAnalysis final : public processor::Analyzer {
 public:
  Result<processor::KimiResult> Analyze(const processor::DocumentContent&,
                                        std::string_view) const override {
    return Fail("no analysis here");
  }
  std::string_view FailureContext() const override { return "no analysis"; }
};

struct BulkFixture {
  BulkFixture() : root(kDocuments) {
    processor::Settings settings;
    settings.baseDir = root.base;
    settings.analyzer = std::make_shared<NoAnalysis>();
    proc = std::move(*processor::Processor::Open(std::move(settings)));
    for (const processor::DocumentRef& doc : proc->ListDocuments()) {
      if (ids.size() < kChanged) ids.push_back(doc->ID);
    }
  }
  static constexpr int kDocuments = 100000;
  static constexpr size_t kChanged = 10000;
  DataRoot root;
  std::unique_ptr<processor::Processor> proc;
  std::vector<std::string> ids;
};

BulkFixture& Fixture() {
  static BulkFixture fixture;
  return fixture;
}

void BM_BulkRetagTenThousandOfHundredThousand(benchmark::State& state) {
  BulkFixture& fixture = Fixture();
  static int round = 0;  // across the runs of this function: each round a tag of its own
  for (auto _ : state) {
    const std::string tag = "round " + std::to_string(round++);
    auto changed = fixture.proc->ChangeDocuments(
        fixture.ids, [&tag](const processor::DocumentRef& doc) -> Result<processor::DocumentRef> {
          auto next = std::make_shared<processor::Document>(*doc);
          next->Tags = {tag};
          return processor::DocumentRef(std::move(next));
        });
    if (!changed) return state.SkipWithError(changed.error().error.text().c_str());
    if (changed->size() != fixture.ids.size()) return state.SkipWithError("not all changed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fixture.ids.size()));
}

// Reference: one commit of the same catalogue, its whole index text written
// to a file and flushed.
void BM_BulkReferenceOneCommitOfTheCatalogue(benchmark::State& state) {
  BulkFixture& fixture = Fixture();
  const std::string path = fixture.root.base + "/index/reference.json";
  for (auto _ : state) {
    const std::vector<processor::DocumentRef> docs = fixture.proc->ListDocuments();
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Status written = processor::WriteIndexJson(
        docs, [&fd, &path](std::string_view piece) { return WriteAll(fd.get(), piece, path); });
    if (!written || ::fsync(fd.get()) != 0) return state.SkipWithError("write failed");
  }
}

BENCHMARK(BM_BulkRetagTenThousandOfHundredThousand)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_BulkReferenceOneCommitOfTheCatalogue)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
}  // namespace tessaly::bench
