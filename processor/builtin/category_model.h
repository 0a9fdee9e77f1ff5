// A multinomial naive Bayes classifier of documents into the categories, over
// their folded words: learned from the archive's own documents, and unlearned
// as they change. Not safe for use from several threads at once: its owner
// locks (processor/builtin/archive_knowledge.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processor/builtin/category.h"

namespace tessaly::processor::builtin {

// The words a text is classified by: its folded words of three to 24 letters,
// the first kMaxWords of them.
inline constexpr size_t kMaxWords = 600;
std::vector<std::string> ClassifiedWords(std::string_view text);

class CategoryModel {
 public:
  // Counts `words` for the category at `index` (of kCategories); `weight` -1
  // takes a document's words out again.
  void Count(const std::vector<std::string>& words, size_t index, int weight = 1);

  // The probability of each category for `words`, when the model has learned
  // from at least `leastDocuments` documents; nothing before.
  std::optional<std::array<double, kCategories.size()>> Probabilities(
      const std::vector<std::string>& words, size_t leastDocuments) const;

  size_t documents() const { return total; }

 private:
  using Counts = std::array<uint32_t, kCategories.size()>;
  std::unordered_map<std::string, Counts> wordCounts;
  std::array<int64_t, kCategories.size()> wordsIn = {};  // words counted per category
  std::array<int64_t, kCategories.size()> docsIn = {};   // documents per category
  size_t total = 0;
};

}  // namespace tessaly::processor::builtin
