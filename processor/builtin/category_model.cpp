/*
 * Counts words per category and turns the counts into probabilities. ClassifiedWords cuts text
 * into the kind of list that Count and Probabilities both take. Count moves the word counts,
 * wordsIn, docsIn and total together, and Probabilities weighs a text by all four without changing
 * them.
 */
#include "processor/builtin/category_model.h"

#include <algorithm>
#include <cmath>

#include "common/fold.h"

namespace tessaly::processor::builtin {

std::vector<std::string> ClassifiedWords(std::string_view text) {
  std::vector<std::string> words;
  const std::string folded = FoldText(text.substr(0, 64 * 1024));
  std::string word;
  auto finish = [&] {
    if (word.size() >= 3 && word.size() <= 24) words.push_back(word);
    word.clear();
  };
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80) {
      word += c;
    } else {
      finish();
      if (words.size() >= kMaxWords) return words;
    }
  }
  finish();
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  return words;
}

void CategoryModel::Count(const std::vector<std::string>& words, size_t index, int weight) {
  for (const std::string& word : words) {
    auto it = wordCounts.try_emplace(word).first;
    it->second[index] += weight;
    // Only words counted before at this index may be taken out: the counts are unsigned, and 0
    // less 1 would wrap. Emptied words go, as the map's size enters the probabilities.
    if (weight < 0 &&
        std::all_of(it->second.begin(), it->second.end(), [](uint32_t n) { return n == 0; })) {
      wordCounts.erase(it);
    }
  }
  wordsIn[index] += weight * static_cast<int64_t>(words.size());
  docsIn[index] += weight;
  total += weight;
}

std::optional<std::array<double, kCategories.size()>> CategoryModel::Probabilities(
    const std::vector<std::string>& words, size_t leastDocuments) const {
  if (total < leastDocuments || total == 0) return std::nullopt;
  const double vocabulary = static_cast<double>(wordCounts.size()) + 1;
  std::array<double, kCategories.size()> logs;
  for (size_t c = 0; c < kCategories.size(); ++c) {
    // Categories the archive never had stay out.
    logs[c] = docsIn[c] > 0 ? std::log(static_cast<double>(docsIn[c]) / total) : -INFINITY;
  }
  for (const std::string& word : words) {
    auto it = wordCounts.find(word);
    if (it == wordCounts.end()) continue;
    for (size_t c = 0; c < kCategories.size(); ++c) {
      if (docsIn[c] == 0) continue;
      // Adding 1 keeps an unseen word from ruling a category out: with wordsIn 100 and vocabulary
      // 100, it gives 1/200, a word counted three times 4/200.
      logs[c] += std::log((it->second[c] + 1.0) / (static_cast<double>(wordsIn[c]) + vocabulary));
    }
  }
  // Hundreds of summed logs would underflow exp to 0; with the highest shifted to 0, sum is at
  // least 1.
  const double top = *std::max_element(logs.begin(), logs.end());
  double sum = 0;
  for (double& l : logs) sum += (l = std::isinf(l) ? 0 : std::exp(l - top));
  for (double& l : logs) l /= sum;
  return logs;
}

}  // namespace tessaly::processor::builtin
