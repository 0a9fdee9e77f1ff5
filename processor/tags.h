// A document's tags: short labels the person types, kept as typed and
// compared folded (common/fold.h), as /find compares words.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace tessaly::processor {

inline constexpr size_t kMostTagBytes = 100;  // UTF-8 bytes of one tag
inline constexpr size_t kMostTags = 100;      // tags on one document

// The form two tags are compared in: folded, without white space at its
// ends. "Steuer 2025", " steuer  2025" and "STEUER 2025" share it.
std::string TagKey(std::string_view tag);

// The tags a person typed as a document keeps them: each without white space
// at its ends and with each run of white space inside one space, in the
// order given, a tag whose key an earlier one has left out. Fails, naming
// the tag, for one that is empty (or only white space), holds a control
// character other than white space or is longer than kMostTagBytes, and for more than kMostTags.
Result<std::vector<std::string>> CleanTags(std::vector<std::string> typed);

// How many documents carry a tag, by the tag's key, shown as the form most
// of them carry (the first in byte order among equally many).
struct TagCount {
  std::string tag;
  size_t count = 0;
};

// Counts tags one document at a time; then Counts gives them, the most
// frequent first, ties by key. Used by one thread at a time.
class TagCounter {
 public:
  // Counts each of `tags` once; `keys` are their TagKeys, in the same order.
  void Add(const std::vector<std::string>& tags, const std::vector<std::string>& keys);
  // Counts what `other` has counted as well.
  void Absorb(const TagCounter& other);
  std::vector<TagCount> Counts() const;

 private:
  struct Forms {
    size_t count = 0;
    std::map<std::string, size_t> typed;  // how often each form was carried
  };
  std::unordered_map<std::string, Forms> byKey;
};

}  // namespace tessaly::processor
