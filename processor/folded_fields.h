// A document's searched fields folded once (common/fold.h), when it enters
// the catalogue, so that finding never folds a document again.
//
// A field whose folding is no more than lower-casing its ASCII letters and
// making each run of ASCII white space one space (all ASCII text, and text
// beyond ASCII that is lower-case and unmarked already) is not copied: it is
// matched where it lies in the document. The others are kept folded, all in
// one buffer, with a map from each folded character back to the character
// of the field it came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processor/document.h"

namespace tessaly::processor {

// The searched fields of a document, in the order they are compared:
// summary, vendor, category, file name, full text and note.
inline constexpr size_t kSearchedFields = 6;
inline constexpr size_t kFullTextField = 4, kNoteField = 5;  // their places there
std::array<std::string_view, kSearchedFields> SearchedFields(const Document& doc);

// One searched field as it is matched: its folding, or the field itself when
// `inPlace` (then its ASCII letters compare without regard to case and a
// run of ASCII white space stands for one space).
struct FieldText {
  std::string_view text;
  bool inPlace = true;
};

// The pairs of neighbouring bytes a text holds, each byte taken by its
// class (a letter, a digit, white space, other ASCII, or one of three
// classes of bytes beyond ASCII): a text that lacks one of a term's pairs
// cannot hold the term, so most documents are ruled out without reading
// their text.
class BytePairs {
 public:
  // Adds the pairs of `text` as it is matched: folded, or in place (then a
  // run of ASCII white space holds the pairs its one space would).
  void Add(std::string_view text);
  // Whether every pair of `wanted` is among these.
  bool Holds(const BytePairs& wanted) const {
    for (size_t i = 0; i < bits.size(); ++i) {
      if ((bits[i] & wanted.bits[i]) != wanted.bits[i]) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kClasses = 32;
  std::array<uint64_t, kClasses * kClasses / 64> bits{};
};

// Immutable once made; safe to read from several threads at once.
class FoldedFields {
 public:
  FoldedFields() = default;  // the fields of a document without searched text
  static FoldedFields Of(const Document& doc);

  // Field `field` (an index into SearchedFields) of `doc`, the document this
  // was made of.
  FieldText Field(const Document& doc, size_t field) const;

  // The offset in field `field` of the character where its folding's byte
  // `at` came from; `at` itself for a field in place.
  size_t Origin(size_t field, size_t at) const;

  // The byte pairs of every field as it is matched.
  const BytePairs& pairs() const { return held; }

  // The bytes kept, for the memory figures.
  size_t HeldBytes() const;

  // Ask the processor to bring in what matching reads first, for a scan
  // that comes to this document soon: where the copies are, then (once that
  // has arrived) their text.
  void PrefetchPlace() const { __builtin_prefetch(copies.get()); }
  void PrefetchText() const {
    if (copies != nullptr) __builtin_prefetch(copies->text.data());
  }

 private:
  // From a byte of the folding at `folded` on, up to the next jump, the
  // field's offset is the folding's plus `shift`.
  struct Jump {
    uint32_t folded;
    int32_t shift;
  };
  struct Copies {
    std::string text;  // the folded fields end to end
    // Field i's folding is text[begin[i], begin[i + 1]), its jumps
    // jumps[firstJump[i], firstJump[i + 1]); `copied` has bit i set for a
    // field that is not in place.
    std::array<uint32_t, kSearchedFields + 1> begin{};
    std::array<uint32_t, kSearchedFields + 1> firstJump{};
    unsigned copied = 0;
    std::vector<Jump> jumps;
  };
  std::unique_ptr<const Copies> copies;  // nullptr when every field is in place
  BytePairs held;
};

}  // namespace tessaly::processor
