// The built-in analysis over the generated set of papers: how many of each
// field it finds right, by form and by language, printed as Markdown tables.
//
//   tessaly_builtin_accuracy [--variants N] [--seed S] [--threads T] [--keep DIR] [--verbose]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fold.h"
#include "processor/amount.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/store.h"
#include "tests/support/papers.h"

namespace {

using namespace tessaly;
using processor::KimiResult;
using testing::Paper;

// Counts of right answers, used both for a single paper, where each count is 0 or 1, and for the
// sums over many. `expenses` counts the papers that really are expenses and is what `amount` is
// measured against; the other counts are measured against `papers`.
struct Tally {
  int papers = 0, category = 0, expense = 0, expenses = 0, amount = 0, vendor = 0, date = 0;
  void Add(const Tally& other) {
    papers += other.papers, category += other.category, expense += other.expense;
    expenses += other.expenses, amount += other.amount, vendor += other.vendor, date += other.date;
  }
};

// Compares the values read from both texts, so two spellings of one amount match when their
// thousandths and currency code agree. A text that cannot be read as an amount matches nothing,
// not even itself.
bool SameAmount(const std::string& found, const std::string& expected) {
  auto a = processor::ReadAmount(found), b = processor::ReadAmount(expected);
  return a && b && a->thousandths == b->thousandths && a->code() == b->code();
}

// 3 of 8 gives "37.5 % (3/8)". A group with nothing to measure, such as a kind without expenses,
// gets a dash instead of a division by zero.
std::string Percent(int n, int of) {
  if (of == 0) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %% (%d/%d)", 100.0 * n / of, n, of);
  return text;
}

// The last row adds up the counts, not the percentages, so large groups weigh more: 1 of 2 and 9
// of 10 make 10 of 12, 83.3 %.
void PrintTable(const std::string& by, const std::map<std::string, Tally>& rows) {
  std::printf("\n| %s | papers | category | is_expense | amount (of expenses) | vendor | date |\n",
              by.c_str());
  std::printf("|---|---|---|---|---|---|---|\n");
  Tally all;
  for (const auto& [name, t] : rows) {
    all.Add(t);
    std::printf("| %s | %d | %s | %s | %s | %s | %s |\n", name.c_str(), t.papers,
                Percent(t.category, t.papers).c_str(), Percent(t.expense, t.papers).c_str(),
                Percent(t.amount, t.expenses).c_str(), Percent(t.vendor, t.papers).c_str(),
                Percent(t.date, t.papers).c_str());
  }
  std::printf("| **all** | %d | %s | %s | %s | %s | %s |\n", all.papers,
              Percent(all.category, all.papers).c_str(), Percent(all.expense, all.papers).c_str(),
              Percent(all.amount, all.expenses).c_str(), Percent(all.vendor, all.papers).c_str(),
              Percent(all.date, all.papers).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int variants = 2, threads = 8;
  unsigned seed = 1000;
  std::string keep;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--verbose") {
      verbose = true;
    } else if (i + 1 < argc && flag == "--variants") {
      variants = std::atoi(argv[++i]);
    } else if (i + 1 < argc && flag == "--seed") {
      seed = static_cast<unsigned>(std::atol(argv[++i]));
    } else if (i + 1 < argc && flag == "--threads") {
      threads = std::atoi(argv[++i]);
    } else if (i + 1 < argc && flag == "--keep") {
      keep = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--variants N] [--seed S] [--threads T] [--keep DIR] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::vector<Paper> papers = testing::PaperSet(variants, seed);
  // The process id keeps runs at the same time out of each other's folder. Only this temporary
  // folder is removed at the end; one given with --keep stays.
  const std::string dir = keep.empty() ? (std::filesystem::temp_directory_path() /
                                          ("tessaly-papers-" + std::to_string(::getpid())))
                                             .string()
                                       : keep;
  std::filesystem::create_directories(dir);

  auto knowledge = std::make_shared<processor::builtin::ArchiveKnowledge>();
  // One analyzer serves all the threads, so Analyze runs on it several times at once.
  processor::builtin::BuiltinAnalyzer analyzer({}, knowledge);
  std::map<std::string, Tally> byForm, byLanguage, byKind;
  std::mutex mu;
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    // Each `next++` hands out an index once, so no paper is read twice and a thread that finishes
    // early simply takes the next one.
    for (size_t i = next++; i < papers.size(); i = next++) {
      const Paper& paper = papers[i];
      const std::string path = dir + "/" + paper.name;
      // With --keep, papers drawn by an earlier run are used again; only the file's name is looked
      // at.
      if (!std::filesystem::exists(path)) {
        if (Status written = testing::WritePaper(paper, path); !written) {
          std::fprintf(stderr, "%s\n", written.error().text().c_str());
          std::exit(1);
        }
      }
      auto file = FileReader::Open(path);
      Result<KimiResult> result = file ? analyzer.Analyze(*file, processor::MediaTypeOf(path))
                                       : Result<KimiResult>(tessaly::unexpected(file.error()));
      Tally t;
      t.papers = 1;
      // A failed reading still counts as a paper and is compared as an empty result, so failures
      // are not left out of the percentages.
      KimiResult r = result ? *result : KimiResult{};
      t.category = r.Category == paper.category;
      t.expense = r.IsExpense == paper.isExpense;
      t.expenses = paper.isExpense;
      t.amount = paper.isExpense && SameAmount(r.Amount, paper.amount);
      t.vendor = FoldText(r.Vendor) == FoldText(paper.vendor);
      t.date = r.Date == paper.date;
      // Held to the end of the loop's body: it guards the three maps and keeps the verbose lines
      // whole, while drawing and analysis run outside it.
      std::lock_guard lock(mu);
      byForm[testing::FormName(paper.form)].Add(t);
      byLanguage[paper.language].Add(t);
      byKind[paper.kind].Add(t);
      if (verbose &&
          (!t.category || !t.expense || (t.expenses && !t.amount) || !t.vendor || !t.date)) {
        // The texts built in these arguments live until printf returns, so their c_str() pointers
        // hold for the call; moving one into a shorter-lived temporary would break that.
        std::printf(
            "%s%s:%s%s%s%s%s%s\n", paper.name.c_str(), paper.upsideDown ? " (upside down)" : "",
            result ? "" : (" FAILED " + result.error().text()).c_str(),
            t.category ? "" : (" category " + r.Category + " not " + paper.category).c_str(),
            t.expense ? "" : (" is_expense " + std::to_string(r.IsExpense)).c_str(),
            !t.expenses || t.amount
                ? ""
                : (" amount \"" + r.Amount + "\" not \"" + paper.amount + "\"").c_str(),
            t.vendor ? "" : (" vendor \"" + r.Vendor + "\" not \"" + paper.vendor + "\"").c_str(),
            t.date ? "" : (" date \"" + r.Date + "\" not " + paper.date).c_str());
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(work);
  // The tables below read the maps without the lock, which is right only once every thread has
  // ended.
  for (std::thread& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu papers (seed %u), %d threads, %.0f s\n", papers.size(), seed, threads, seconds);
  PrintTable("form", byForm);
  PrintTable("language", byLanguage);
  PrintTable("kind", byKind);
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
