// What the built-in analysis learns from the archive: the vendors it holds,
// the category each vendor's documents have, and a category model of their
// words. The Processor tells it of every document at start and of each change
// after; a correction made in the page so improves the next paper of its
// kind.
//
// Safe for use from several threads at once. Learning the archive at start
// runs on a thread of its own, so that it never holds up the start; the
// analysis meanwhile knows what was learned so far.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/builtin/category_model.h"
#include "processor/builtin/issuer.h"
#include "processor/document.h"

namespace tessaly::processor::builtin {

class ArchiveKnowledge {
 public:
  ArchiveKnowledge() = default;
  // Waits for the learning of the archive to stop (it stops at once).
  ~ArchiveKnowledge();
  ArchiveKnowledge(const ArchiveKnowledge&) = delete;
  ArchiveKnowledge& operator=(const ArchiveKnowledge&) = delete;

  // Learns `docs`, the archive as it stands at start, on a thread of its own;
  // a document that Know was told of meanwhile is left as Know left it.
  // Called once.
  void LearnArchive(std::vector<DocumentRef> docs);

  // Learns the document with this ID as it is now: `doc`, or nullptr when it
  // is gone. What was learned of it before is unlearned.
  void Know(std::string_view id, DocumentRef doc);

  // Waits until LearnArchive has learned every document (for tests and the
  // benchmark).
  void WaitLearned() const;

  // The vendors of the archive's documents, each once.
  std::vector<KnownVendor> Vendors() const;

  // The category most of the documents of `vendor` (compared folded) have;
  // nothing for a vendor the archive does not hold.
  std::optional<std::string> CategoryOfVendor(std::string_view vendor) const;

  // The category model's probabilities for `text`, once it has learned from
  // `leastDocuments` documents.
  std::optional<std::array<double, kCategories.size()>> CategoryProbabilities(
      std::string_view text, size_t leastDocuments) const;

  // How many documents are learned.
  size_t documents() const;

 private:
  struct VendorFacts {
    std::string name;  // as the newest document spells it
    std::array<int, kCategories.size()> categories = {};
    int documents = 0;
  };
  // Counts `doc`, whose words are `words`, in (weight 1) or out (weight -1);
  // requires mu held for writing.
  void count(const Document& doc, const std::vector<std::string>& words, int weight);

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, DocumentRef> learned;  // by ID; guarded by mu
  std::unordered_set<std::string> toldDuringStart;       // guarded by mu
  bool learning = false;                                 // guarded by mu
  CategoryModel model;                                   // guarded by mu
  std::map<std::string, VendorFacts> vendors;            // by folded name; guarded by mu

  std::atomic<bool> stopping{false};
  std::thread starter;  // learns the archive at start
};

}  // namespace tessaly::processor::builtin
