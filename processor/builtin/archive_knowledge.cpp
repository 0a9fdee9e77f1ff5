/*
 * Keeps a vendor table and a category model in step with the documents counted into them. The
 * reference to each counted document stays in learned, so that its share can be taken out again
 * when it changes or goes. The start thread and Know change this state under the exclusive lock,
 * while queries take the shared one.
 */
#include "processor/builtin/archive_knowledge.h"

#include <chrono>
#include <mutex>

#include "common/fold.h"

namespace tessaly::processor::builtin {

ArchiveKnowledge::~ArchiveKnowledge() {
  // The thread looks at this between documents, so the join waits for the one in hand at most.
  stopping = true;
  if (starter.joinable()) starter.join();
}

void ArchiveKnowledge::LearnArchive(std::vector<DocumentRef> docs) {
  {
    std::unique_lock lock(mu);
    // Set before the thread exists, so that a Know call or WaitLearned right after this method
    // already sees it.
    learning = true;
  }
  starter = std::thread([this, docs = std::move(docs)] {
    for (const DocumentRef& doc : docs) {
      if (stopping) break;
      // The words are found outside the lock; only counting holds it.
      const std::vector<std::string> words = ClassifiedWords(doc->FullText);
      std::unique_lock lock(mu);
      // A document deleted meanwhile is not in learned; only toldDuringStart keeps the thread from
      // bringing it back.
      if (toldDuringStart.contains(doc->ID) || learned.contains(doc->ID)) continue;
      count(*doc, words, 1);
      learned.emplace(doc->ID, doc);
    }
    std::unique_lock lock(mu);
    learning = false;
    toldDuringStart.clear();
  });
}

void ArchiveKnowledge::WaitLearned() const {
  while (true) {
    {
      std::shared_lock lock(mu);
      if (!learning) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ArchiveKnowledge::Know(std::string_view id, DocumentRef doc) {
  const std::string key(id);
  const std::vector<std::string> words =
      doc ? ClassifiedWords(doc->FullText) : std::vector<std::string>{};
  std::unique_lock lock(mu);
  if (learning) toldDuringStart.insert(key);
  if (auto it = learned.find(key); it != learned.end()) {
    // Counted out with the old document's words, vendor and category, since the new one may differ
    // in all three.
    count(*it->second, ClassifiedWords(it->second->FullText), -1);
    learned.erase(it);
  }
  if (doc) {
    count(*doc, words, 1);
    learned.emplace(key, std::move(doc));
  }
}

void ArchiveKnowledge::count(const Document& doc, const std::vector<std::string>& words,
                             int weight) {
  const size_t category = CategoryIndex(doc.Category);
  model.Count(words, category, weight);
  if (doc.Vendor.empty()) return;
  const std::string folded = FoldText(doc.Vendor);
  VendorFacts& facts = vendors[folded];
  if (weight > 0) facts.name = doc.Vendor;
  facts.categories[category] += weight;
  facts.documents += weight;
  // Erasing ends the life of facts, so this stays the last step. A vendor without documents then
  // no longer appears in Vendors.
  if (facts.documents <= 0) vendors.erase(folded);
}

std::vector<KnownVendor> ArchiveKnowledge::Vendors() const {
  std::shared_lock lock(mu);
  std::vector<KnownVendor> known;
  known.reserve(vendors.size());
  for (const auto& [folded, facts] : vendors) known.push_back({facts.name, folded});
  return known;
}

std::optional<std::string> ArchiveKnowledge::CategoryOfVendor(std::string_view vendor) const {
  const std::string folded = FoldText(vendor);
  std::shared_lock lock(mu);
  auto it = vendors.find(folded);
  if (it == vendors.end()) return std::nullopt;
  // On a tie the lower index wins, since a later category must have strictly more documents.
  size_t best = 0;
  for (size_t c = 1; c < kCategories.size(); ++c) {
    if (it->second.categories[c] > it->second.categories[best]) best = c;
  }
  return std::string(kCategories[best]);
}

std::optional<std::array<double, kCategories.size()>> ArchiveKnowledge::CategoryProbabilities(
    std::string_view text, size_t leastDocuments) const {
  const std::vector<std::string> words = ClassifiedWords(text);
  std::shared_lock lock(mu);
  return model.Probabilities(words, leastDocuments);
}

size_t ArchiveKnowledge::documents() const {
  std::shared_lock lock(mu);
  return learned.size();
}

}  // namespace tessaly::processor::builtin
