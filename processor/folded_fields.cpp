/*
 * Prepares a document's fields for matching by their folding, copying a field only when its own
 * bytes won't do. FoldedFields::Of keeps the needed copies in one string and notes the byte pairs
 * of all fields. Field then gives the document's text or the copy, and Origin turns an offset in a
 * copy back into one in the document. Uncopied fields are read from the document, so Field must be
 * given the one the facts were made from.
 */
#include "processor/folded_fields.h"

#include <algorithm>

#include "common/fold.h"
#include "common/text.h"

namespace tessaly::processor {

// The position here is the field number everywhere, so a new order needs kWeights in
// processor/finder.cpp reordered too.
std::array<std::string_view, kSearchedFields> SearchedFields(const Document& doc) {
  return {doc.Summary, doc.Vendor, doc.Category, doc.Filename, doc.FullText, doc.Note};
}

namespace {

// The class of a byte for BytePairs: white space is a space's, as a run of
// it in place is matched as one space.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  // Upper and lower case share a class, so a field left in place sets the same bits as its ASCII
  // folding. Non-ASCII bytes share 29 to 31: 0xC3 is 195, and 195 % 3 = 0 gives 29.
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = 28;  // other ASCII
    if (c >= 'a' && c <= 'z') k = static_cast<uint8_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') k = static_cast<uint8_t>(c - 'A');
    if (c >= '0' && c <= '9') k = 26;
    if (c == ' ' || (c >= '\t' && c <= '\r')) k = 27;
    if (c >= 0x80) k = static_cast<uint8_t>(29 + c % 3);
    classes[static_cast<size_t>(c)] = k;
  }
  return classes;
}();

}  // namespace

void BytePairs::Add(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    const size_t pair = kByteClass[static_cast<unsigned char>(text[i - 1])] * kClasses +
                        kByteClass[static_cast<unsigned char>(text[i])];
    // Bits are only ever set, so a clear one proves that no added text holds the pair; a set one
    // proves nothing, as other bytes can share the classes.
    bits[pair / 64] |= uint64_t{1} << (pair % 64);
  }
}

FoldedFields FoldedFields::Of(const Document& doc) {
  const auto fields = SearchedFields(doc);
  Copies made;
  std::vector<uint32_t> origins;
  std::string folded;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    made.begin[i] = static_cast<uint32_t>(made.text.size());
    made.firstJump[i] = static_cast<uint32_t>(made.jumps.size());
    if (IsAscii(field)) continue;
    origins.clear();
    folded = FoldText(field, origins);
    if (IsAsciiFolding(field, folded)) continue;
    made.copied |= 1u << i;
    made.text += folded;
    // A jump wherever a character's origin is not where the one before it
    // would put it; bytes within a character are never looked up.
    int64_t shift = 0;
    for (size_t at = 0; at < folded.size(); ++at) {
      if ((static_cast<unsigned char>(folded[at]) & 0xC0) == 0x80) continue;
      // In "Café b" the é takes two bytes and its folding one, so the space at 4 comes from 5: a
      // jump {4, 1}, which holds for the b as well and needs no second one.
      const int64_t wanted = static_cast<int64_t>(origins[at]) - static_cast<int64_t>(at);
      if (wanted != shift) {
        made.jumps.push_back({static_cast<uint32_t>(at), static_cast<int32_t>(wanted)});
        shift = wanted;
      }
    }
  }
  made.begin[fields.size()] = static_cast<uint32_t>(made.text.size());
  made.firstJump[fields.size()] = static_cast<uint32_t>(made.jumps.size());
  FoldedFields result;
  for (size_t i = 0; i < fields.size(); ++i) {
    if ((made.copied & (1u << i)) == 0) {
      result.held.Add(fields[i]);
    } else {
      result.held.Add(
          std::string_view(made.text).substr(made.begin[i], made.begin[i + 1] - made.begin[i]));
    }
  }
  if (made.copied != 0) {
    made.text.shrink_to_fit();
    made.jumps.shrink_to_fit();
    result.copies = std::make_unique<const Copies>(std::move(made));
  }
  return result;
}

FieldText FoldedFields::Field(const Document& doc, size_t field) const {
  if (copies == nullptr || (copies->copied & (1u << field)) == 0) {
    return {SearchedFields(doc)[field], true};
  }
  const std::string_view text = copies->text;
  return {text.substr(copies->begin[field], copies->begin[field + 1] - copies->begin[field]),
          false};
}

size_t FoldedFields::Origin(size_t field, size_t at) const {
  if (copies == nullptr || (copies->copied & (1u << field)) == 0) return at;
  const auto first = copies->jumps.begin() + copies->firstJump[field];
  const auto last = copies->jumps.begin() + copies->firstJump[field + 1];
  // Finds the first jump after `at`; the one before it applies. With the jump {4, 1}, offset 3
  // stays 3 and 5 becomes 6.
  const auto after = std::upper_bound(
      first, last, at, [](size_t offset, const Jump& jump) { return offset < jump.folded; });
  const int64_t shift = after == first ? 0 : std::prev(after)->shift;
  return static_cast<size_t>(static_cast<int64_t>(at) + shift);
}

size_t FoldedFields::HeldBytes() const {
  if (copies == nullptr) return 0;
  return sizeof(Copies) + copies->text.capacity() + copies->jumps.capacity() * sizeof(Jump);
}

}  // namespace tessaly::processor
