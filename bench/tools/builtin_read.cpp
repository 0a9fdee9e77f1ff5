// Reads one file with the built-in analysis and prints the fields it found,
// one per line; the benchmarks run it to measure a reading's peak memory in a
// process of its own. Given THREADS, the file is read on that many threads at
// once, no more than AT_ONCE of its pages read at once (the number of cores
// when not given), and the fields of the first reading are printed.
//
//   tessaly_builtin_read FILE [LANGUAGES [THREADS [AT_ONCE]]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/builtin/page_reader.h"
#include "processor/store.h"

int main(int argc, char** argv) {
  using namespace tessaly;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [LANGUAGES [THREADS [AT_ONCE]]]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  processor::builtin::BuiltinSettings settings;
  if (argc > 2) settings.text.languages = argv[2];
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  if (argc > 4) processor::builtin::SetPagesReadAtOnce(std::atoi(argv[4]));
  auto builtin = processor::builtin::NewBuiltinAnalysis(settings);
  std::vector<Result<processor::KimiResult>> found(threads, Fail("not read"));
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&, i] {
      auto file = FileReader::Open(path);
      if (!file) {
        found[i] = tessaly::unexpected(file.error());
        return;
      }
      found[i] = builtin.analyzer->Analyze(*file, processor::MediaTypeOf(path));
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const auto& one : found) {
    if (!one) {
      std::fprintf(stderr, "%s\n", one.error().text().c_str());
      return 1;
    }
  }
  const processor::KimiResult& first = *found[0];
  std::printf(
      "category: %s\nis_expense: %s\namount: %s\nvendor: %s\ndate: %s\nsummary: %s\n"
      "text: %zu bytes\n",
      first.Category.c_str(), first.IsExpense ? "true" : "false", first.Amount.c_str(),
      first.Vendor.c_str(), first.Date.c_str(), first.Summary.c_str(), first.FullText.size());
  return 0;
}
