// Commits through the index journal at scale, each beside a reference that
// does the same plain work in the same run: one document committed into
// 10,000 and 100,000 beside a write and flush of its journal line; the
// background rewrite of 100,000 beside a write and flush of the same bytes,
// with its memory; loading 100,000 with a journal of 10,000 records beside
// loading it without; uploads and edits at 100,000 through the processor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/support/corpus.h"
#include "bench/support/loopback_service.h"
#include "bench/support/loopback_upload.h"
#include "common/file.h"
#include "processor/catalogue.h"
#include "processor/index_journal.h"

namespace tessaly::bench {
namespace {

using processor::Catalogue;
using processor::DocumentRef;

// No rewrite in the background: each benchmark does the work it measures.
constexpr processor::RewriteSettings kNoRewrites{std::chrono::hours(1), std::chrono::hours(1)};

// A copy of `like` with an ID no other document has.
DocumentRef Fresh(const DocumentRef& like) { return WithNewId(like, 'e'); }

// A data root of `count` generated documents and a catalogue over it.
struct Journaled {
  explicit Journaled(int count)
      : root([this, count](const std::string& base) {
          docs = GenerateDocuments(count, base);
          return docs;
        }),
        catalogue(std::make_unique<Catalogue>(
            root.indexPath, [] {}, processor::DateOrder::kDayMonthYear, kNoRewrites)) {}
  std::vector<DocumentRef> docs;
  DataRoot root;
  std::unique_ptr<Catalogue> catalogue;
};

Journaled& Fixture(int count) {
  static std::map<int, std::unique_ptr<Journaled>> fixtures;
  auto& fixture = fixtures[count];
  if (!fixture) fixture = std::make_unique<Journaled>(count);
  return *fixture;
}

// Times a piece of work and a reference for it in turn, round by round,
// which of them goes first alternating, so that both meet the same disk.
struct Beside {
  double measured = 0, reference = 0;  // seconds, summed over the rounds
  double last = 0;                     // the work's seconds in the last round
  int rounds = 0;

  // Runs one round; false when either failed.
  bool Round(const std::function<bool()>& work, const std::function<bool()>& ref) {
    auto timed = [](const std::function<bool()>& run, double& seconds) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = run();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return ok;
    };
    double workSeconds = 0, refSeconds = 0;
    const bool ok = rounds % 2 == 0 ? timed(work, workSeconds) && timed(ref, refSeconds)
                                    : timed(ref, refSeconds) && timed(work, workSeconds);
    ++rounds;
    measured += workSeconds;
    reference += refSeconds;
    last = workSeconds;
    return ok;
  }
  void Report(benchmark::State& state) const {
    if (reference <= 0) return;
    state.counters["ratio"] = measured / reference;
    state.counters["reference_ms"] = 1000 * reference / rounds;
  }
};

// ---------------------------------------------------------------------------
// One commit.

void BM_JournalCommit(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const DocumentRef like = fixture.docs.front();
  for (auto _ : state) {
    state.PauseTiming();
    DocumentRef doc = Fresh(like);
    state.ResumeTiming();
    if (!fixture.catalogue->Commit(std::move(doc))) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Reference: the journal line of the same document appended to a file in
// the same folder with `write`, then `fsync`.
void BM_JournalCommitReferenceWriteFsync(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string line = processor::IndexJournalLine({1, {Fresh(fixture.docs.front())}, {}});
  const std::string path = fixture.root.base + "/index/reference-journal";
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  for (auto _ : state) {
    if (!WriteAll(fd.get(), line, path) || ::fsync(fd.get()) != 0) {
      return state.SkipWithError("write failed");
    }
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

BENCHMARK(BM_JournalCommit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JournalCommitReferenceWriteFsync)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// The disk's flushes take from a fraction of a millisecond to several as
// other work comes and goes, so the two above, run one after the other, can
// meet different disks. Here each round times one commit and one write and
// flush of its line in turn (which goes first alternating), and `ratio` is
// the commits' time over the references'; the time shown is the commits'.
void BM_JournalCommitBesideWriteFsync(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const DocumentRef like = fixture.docs.front();
  const std::string line = processor::IndexJournalLine({1, {Fresh(like)}, {}});
  const std::string path = fixture.root.base + "/index/reference-journal";
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  Beside beside;
  for (auto _ : state) {
    DocumentRef doc = Fresh(like);
    const bool done =
        beside.Round([&] { return static_cast<bool>(fixture.catalogue->Commit(std::move(doc))); },
                     [&] { return WriteAll(fd.get(), line, path) && ::fsync(fd.get()) == 0; });
    if (!done) return state.SkipWithError("commit or write failed");
    state.SetIterationTime(beside.last);
  }
  beside.Report(state);
}

BENCHMARK(BM_JournalCommitBesideWriteFsync)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// ---------------------------------------------------------------------------
// The rewrite.

void BM_Rewrite(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!fixture.catalogue->Commit(Fresh(fixture.docs.front()))) {
      return state.SkipWithError("commit failed");
    }
    state.ResumeTiming();
    if (!fixture.catalogue->Save()) return state.SkipWithError("rewrite failed");
  }
}

// Reference: the same bytes written to a file beside it with `write`, then
// `fsync`.
void BM_RewriteReferenceWriteFsync(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string text = processor::IndexJson(fixture.catalogue->List());
  const std::string path = fixture.root.base + "/index/reference.json";
  for (auto _ : state) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!WriteAll(fd.get(), text, path) || ::fsync(fd.get()) != 0) {
      return state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  std::filesystem::remove(path);
}

// The memory a rewrite takes beyond the loaded catalogue, in a child process
// of its own: the peak during the rewrite over what the catalogue holds at
// rest.
void BM_RewriteMemory(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string index = fixture.root.indexPath;
  double over = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ::malloc_trim(0);
      const size_t before = StatusBytes("VmRSS");
      Catalogue catalogue(
          index, [] {}, processor::DateOrder::kDayMonthYear, kNoRewrites);
      (void)catalogue.Commit(Fresh(fixture.docs.front()));
      ::malloc_trim(0);
      const size_t rest = StatusBytes("VmRSS");
      std::ofstream("/proc/self/clear_refs") << "5";
      (void)catalogue.Save();
      const double out =
          static_cast<double>(StatusBytes("VmHWM") - rest) / static_cast<double>(rest - before);
      (void)!::write(fds[1], &out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    (void)!::read(fds[0], &over, sizeof over);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
  }
  state.counters["peak_over_rest"] = over;
}

BENCHMARK(BM_Rewrite)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_RewriteReferenceWriteFsync)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(5);
// The rewrite and the write and flush of the same bytes in turn, round by
// round, as BM_JournalCommitBesideWriteFsync does for a commit.
void BM_RewriteBesideWriteFsync(benchmark::State& state) {
  Journaled& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string path = fixture.root.base + "/index/reference.json";
  Beside beside;
  for (auto _ : state) {
    if (!fixture.catalogue->Commit(Fresh(fixture.docs.front()))) {
      return state.SkipWithError("commit failed");
    }
    const std::string text = processor::IndexJson(fixture.catalogue->List());
    const bool done = beside.Round(
        [&] { return static_cast<bool>(fixture.catalogue->Save()); },
        [&] {
          FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
          return WriteAll(fd.get(), text, path) && ::fsync(fd.get()) == 0;
        });
    if (!done) return state.SkipWithError("rewrite or write failed");
    state.SetIterationTime(beside.last);
  }
  beside.Report(state);
  std::filesystem::remove(path);
}

BENCHMARK(BM_RewriteMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RewriteBesideWriteFsync)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(10);

// ---------------------------------------------------------------------------
// Loading with a journal: 10,000 records, each an edit of one document.

struct JournalFile {
  explicit JournalFile(Journaled& fixture, int records)
      : path(fixture.root.base + "/index/journal"), aside(path + ".aside") {
    std::string text;
    for (int i = 0; i < records; ++i) {
      auto doc = std::make_shared<processor::Document>(
          *fixture.docs[static_cast<size_t>(i) * 7 % fixture.docs.size()]);
      doc->Summary += " (edited " + std::to_string(i) + ")";
      text += processor::IndexJournalLine({static_cast<uint64_t>(i + 1), {doc}, {}});
    }
    bytes = text.size();
    (void)WriteFile(aside, text, 0644);
  }
  const std::string path, aside;
  size_t bytes = 0;
};

// A data root of its own for loading, so that the commits above leave its
// index and journal as they are.
Journaled& LoadFixture() { return Fixture(100001); }

void Load(benchmark::State& state, bool withJournal) {
  Journaled& fixture = LoadFixture();
  fixture.catalogue.reset();
  static JournalFile journal(fixture, 10000);
  if (withJournal) std::filesystem::rename(journal.aside, journal.path);
  for (auto _ : state) {
    auto catalogue = std::make_unique<Catalogue>(
        fixture.root.indexPath, [] {}, processor::DateOrder::kDayMonthYear, kNoRewrites);
    if (withJournal && catalogue->Loaded().journalRecords != 10000) {
      return state.SkipWithError("journal not played");
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    catalogue.reset();
    state.ResumeTiming();
  }
  if (withJournal) {
    std::filesystem::rename(journal.path, journal.aside);
    state.counters["journal_MB"] = static_cast<double>(journal.bytes) / 1e6;
  }
}

void BM_LoadWithJournal(benchmark::State& state) { Load(state, true); }
void BM_LoadWithoutJournal(benchmark::State& state) { Load(state, false); }

BENCHMARK(BM_LoadWithoutJournal)->Unit(benchmark::kMillisecond)->MinTime(4);
BENCHMARK(BM_LoadWithJournal)->Unit(benchmark::kMillisecond)->MinTime(4);
BENCHMARK(BM_LoadWithoutJournal)->Unit(benchmark::kMillisecond)->MinTime(4);

// ---------------------------------------------------------------------------
// Through the processor at 100,000: uploads with an analysis that answers at
// once, and edits.

struct BigArchive {
  LoopbackService service{100000};
  const std::string& base = service.base;
  const std::unique_ptr<processor::Processor>& proc = service.proc;
  std::atomic<int> next{0};
};

BigArchive& Big() {
  static BigArchive archive;
  return archive;
}

void BM_Upload100k(benchmark::State& state) {
  BigArchive& archive = Big();
  for (auto _ : state) {
    const std::string name = "upload-" + std::to_string(archive.next++);
    const std::string path = archive.base + "/inbox/" + name + ".pdf";
    if (!Drop(path, "%PDF-1.7 " + name + "\n%%EOF\n") || !archive.proc->ProcessFile(path)) {
      return state.SkipWithError("upload failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// An edit of a summary, answered: change mark, record, journal line and,
// for an expense, the ledger's row (changed in memory and its ID noted; the
// file is rewritten in the background).
void Edit(benchmark::State& state, bool expense) {
  BigArchive& archive = Big();
  std::string id;
  for (const DocumentRef& doc : archive.proc->ListDocuments()) {
    if (doc->IsExpense == expense) {
      id = doc->ID;
      break;
    }
  }
  int n = 0;
  for (auto _ : state) {
    processor::DocumentEdit edit;
    edit.summary = "Edited summary " + std::to_string(n++);
    if (!archive.proc->EditDocument(id, edit)) return state.SkipWithError("edit failed");
  }
}

void BM_Edit100k(benchmark::State& state) { Edit(state, true); }
void BM_Edit100kNotAnExpense(benchmark::State& state) { Edit(state, false); }

BENCHMARK(BM_Upload100k)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Edit100k)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Edit100kNotAnExpense)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace tessaly::bench
