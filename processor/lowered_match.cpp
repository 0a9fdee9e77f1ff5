#include "processor/lowered_match.h"

#include <unicode/uchar.h>

#include <string>

#include "common/text.h"

namespace tessaly::processor {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr int kReplacement = 0xFFFD;

int LowerRune(int rune) { return rune < 0 ? kReplacement : u_tolower(rune); }

// Whether the lower-casing of `field` from `at` (a character's start) begins
// with `needle`.
bool LoweredAt(std::string_view field, size_t at, std::string_view needle) {
  std::string rune;
  for (size_t i = 0; i < needle.size();) {
    if (at >= field.size()) return false;
    const DecodedRune r = DecodeRune(field, at);
    rune.clear();
    AppendRune(rune, LowerRune(r.rune));
    if (needle.substr(i, rune.size()) != rune) return false;
    i += rune.size();
    at += r.size;
  }
  return true;
}

}  // namespace

LowerCasing LowerCasingOf(std::string_view field) {
  LowerCasing casing;
  for (size_t pos = FindNonAscii(field, 0); pos < field.size(); pos = FindNonAscii(field, pos)) {
    const DecodedRune r = DecodeRune(field, pos);
    const int lowered = LowerRune(r.rune);
    if (lowered != r.rune) {
      casing.beyondAscii = true;
      if (lowered < 0x80) casing.intoAscii = true;
    }
    pos += r.size;
  }
  return casing;
}

bool HoldsLowered(std::string_view field, LowerCasing casing, std::string_view needle) {
  if (needle.empty()) return true;
  const bool asciiNeedle = IsAscii(needle);
  // Where lower-casing changes nothing but ASCII letters, the needle's bytes
  // are the field's, ASCII letters in either case.
  if (!casing.intoAscii && (asciiNeedle || !casing.beyondAscii)) {
    return FindAsciiFolded(field, needle, 0) != npos;
  }
  // Otherwise each candidate is lowered as it is compared: from where the
  // needle's ASCII beginning occurs, or from each character beyond ASCII when
  // it begins beyond ASCII, as long as no character lowers into ASCII; from
  // every character when one does.
  if (!casing.intoAscii) {
    const size_t asciiPrefix = FindNonAscii(needle, 0);
    if (asciiPrefix > 0) {
      const std::string_view prefix = needle.substr(0, asciiPrefix);
      for (size_t at = FindAsciiFolded(field, prefix, 0); at != npos;
           at = FindAsciiFolded(field, prefix, at + 1)) {
        if (LoweredAt(field, at, needle)) return true;
      }
      return false;
    }
    for (size_t at = FindNonAscii(field, 0); at < field.size();
         at = FindNonAscii(field, at + DecodeRune(field, at).size)) {
      if (LoweredAt(field, at, needle)) return true;
    }
    return false;
  }
  for (size_t at = 0; at < field.size(); at += DecodeRune(field, at).size) {
    if (LoweredAt(field, at, needle)) return true;
  }
  return false;
}

}  // namespace tessaly::processor
