// Reads one file with the built-in analysis and prints the fields it found,
// one per line; the benchmarks run it to measure a reading's peak memory in a
// process of its own.
//
//   tessaly_builtin_read FILE [LANGUAGES]
#include <cstdio>
#include <string>

#include "common/file.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/store.h"

int main(int argc, char** argv) {
  using namespace tessaly;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [LANGUAGES]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  processor::builtin::BuiltinSettings settings;
  if (argc > 2) settings.text.languages = argv[2];
  auto builtin = processor::builtin::NewBuiltinAnalysis(settings);
  auto file = FileReader::Open(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text().c_str());
    return 1;
  }
  auto found = builtin.analyzer->Analyze(*file, processor::MediaTypeOf(path));
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().text().c_str());
    return 1;
  }
  std::printf(
      "category: %s\nis_expense: %s\namount: %s\nvendor: %s\ndate: %s\nsummary: %s\n"
      "text: %zu bytes\n",
      found->Category.c_str(), found->IsExpense ? "true" : "false", found->Amount.c_str(),
      found->Vendor.c_str(), found->Date.c_str(), found->Summary.c_str(), found->FullText.size());
  return 0;
}
