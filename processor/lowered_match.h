// The matching of GET /search: a field holds a query when its simple Unicode
// lower-casing (ToLowerSimple) holds the query's, matched where the field
// lies in memory, without a lower-cased copy.
//
// What lower-casing does to a field beyond its ASCII letters is found once,
// when the document enters the catalogue: for most fields nothing, and then
// comparing ASCII letters without regard to case is the whole rule.
#pragma once

#include <string_view>

namespace tessaly::processor {

// What the lower-casing of a field does beyond lower-casing ASCII letters.
struct LowerCasing {
  // It changes a character beyond ASCII (or a byte that is not UTF-8, which
  // becomes U+FFFD).
  bool beyondAscii = false;
  // It makes ASCII of a character beyond it: İ (U+0130) and the Kelvin sign
  // (U+212A) lower-case to i and k.
  bool intoAscii = false;
};

LowerCasing LowerCasingOf(std::string_view field);

// Whether ToLowerSimple(field) holds `needle`, itself lower-cased, where
// `casing` is LowerCasingOf(field). An empty needle is held by every field.
bool HoldsLowered(std::string_view field, LowerCasing casing, std::string_view needle);

}  // namespace tessaly::processor
