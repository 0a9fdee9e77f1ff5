/*
 * Cleans the tags typed for a document and counts tags over many documents, comparing them by a
 * folded key while keeping the typed form for display. CleanTags squeezes and checks a tag before
 * deriving the key that finds duplicates. TagCounter groups by such keys, tallies the forms under
 * each, and picks the form to show only in Counts.
 */
#include "processor/tags.h"

#include <algorithm>

#include "common/fold.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without white space at its ends, each run inside one space.
std::string Squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!IsSpace(c)) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string TagKey(std::string_view tag) { return Squeezed(FoldText(tag)); }

Result<std::vector<std::string>> CleanTags(std::vector<std::string> typed) {
  std::vector<std::string> tags;
  std::vector<std::string> keys;
  for (const std::string& raw : typed) {
    std::string tag = Squeezed(raw);
    if (tag.empty()) return Fail("a tag must not be empty");
    // Tabs and line breaks have become spaces by now, so they are not refused here; the size below
    // is also that of the squeezed tag.
    if (HasControlCharacter(tag)) {
      return Fail("tag \"" + EscapeControl(tag) + "\" holds a control character");
    }
    if (tag.size() > kMostTagBytes) {
      return Fail("a tag holds " + std::to_string(tag.size()) + " bytes, more than the " +
                  std::to_string(kMostTagBytes) + " a tag may hold");
    }
    std::string key = TagKey(tag);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    tags.push_back(std::move(tag));
  }
  // Duplicates are already left out: 101 typed tags of which two share a key pass.
  if (tags.size() > kMostTags) {
    return Fail("a document may carry " + std::to_string(kMostTags) + " tags, not " +
                std::to_string(tags.size()));
  }
  return tags;
}

void TagCounter::Add(const std::vector<std::string>& tags, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < tags.size() && i < keys.size(); ++i) {
    Forms& forms = byKey[keys[i]];
    ++forms.count;
    ++forms.typed[tags[i]];
  }
}

void TagCounter::Absorb(const TagCounter& other) {
  for (const auto& [key, theirs] : other.byKey) {
    Forms& forms = byKey[key];
    forms.count += theirs.count;
    // Forms are added up one by one because the commonest may change: A 3 and B 2 here with B 2
    // there makes B, with 4, the form shown.
    for (const auto& [typed, count] : theirs.typed) forms.typed[typed] += count;
  }
}

std::vector<TagCount> TagCounter::Counts() const {
  std::vector<std::pair<const std::string*, TagCount>> counted;
  counted.reserve(byKey.size());
  for (const auto& [key, forms] : byKey) {
    const std::pair<const std::string, size_t>* shown = nullptr;
    for (const auto& form : forms.typed) {
      // The map runs in byte order and only a higher count replaces the choice, so the first of
      // equal forms stays.
      if (shown == nullptr || form.second > shown->second) shown = &form;
    }
    counted.push_back({&key, {shown ? shown->first : key, forms.count}});
  }
  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    // Keys are unique, so the result does not depend on the unordered map's order.
    return *a.first < *b.first;
  });
  std::vector<TagCount> counts;
  counts.reserve(counted.size());
  for (auto& [key, count] : counted) counts.push_back(std::move(count));
  return counts;
}

}  // namespace tessaly::processor
