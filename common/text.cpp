/*
 * Decodes, checks and repairs UTF-8, and lower-cases, compares and searches text with quick paths
 * for ASCII. DecodeRune judges one sequence at a time and gives a bad byte the size 1, so the
 * loops that step by `size` move forward on any input. FindNonAscii skips ASCII runs, and
 * FindInvalid joins the two to serve both the check and the repair. The folded search filters
 * candidate positions by blocks where SSE2 exists and leaves the tail to a byte loop.
 */
#include "common/text.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <unicode/uchar.h>

#include <array>
#include <utility>

namespace tessaly {
namespace {
constexpr int kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// `pos` must be below `text.size()`, since the first byte is read unchecked. The lead byte gives
// the length and the top bits, and each continuation byte adds six more: E2 82 AC starts as 2,
// becomes 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  size_t size;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  int rune;
  // C0 and C1 could only begin overlong forms, so the range starts at C2. They end in the last
  // branch, as do stray continuation bytes and anything from F5.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07;
    // A second byte below 0x90 after F0 would give a value below 0x10000, which has a three-byte
    // form.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  // Tested before any further byte is read. A sequence cut off by the end of the text costs one
  // byte, and the bytes after it are then judged on their own.
  if (left < size) return {-1, 1};
  if (byte(1) < lo || byte(1) > hi) return {-1, 1};
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (!IsContinuation(byte(i))) return {-1, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size};
}

// `rune` must not be negative: the -1 of a failed decode would take the one-byte branch, so
// callers put kReplacement in its place first. As an example, 0xE9 gives 0xC0 | 3 = C3 and 0x80 |
// 0x29 = A9.
void AppendRune(std::string& out, int rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

size_t FindNonAscii(std::string_view text, size_t pos) {
#ifdef __SSE2__
  // The bound keeps the sixteen-byte load inside the text; the loop below takes the up to fifteen
  // bytes left over.
  for (; pos + 16 <= text.size(); pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // The mask holds the top bit of each byte, lowest position first, so its trailing zeros count
    // the ASCII bytes before the hit: mask 0b1000 means pos + 3.
    if (const int mask = _mm_movemask_epi8(v); mask != 0) return pos + __builtin_ctz(mask);
  }
#endif
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

namespace {

// The position of the first byte at or after `pos` that is not part of
// valid UTF-8; `text.size()` when there is none.
size_t FindInvalid(std::string_view text, size_t pos) {
  // `pos` is at the start of a sequence on every round, because ASCII is skipped bytewise and
  // `size` covers a whole valid sequence.
  while ((pos = FindNonAscii(text, pos)) < text.size()) {
    const DecodedRune r = DecodeRune(text, pos);
    if (r.rune < 0) return pos;
    pos += r.size;
  }
  return pos;
}

// One entry per byte value, so any byte can index it unchecked. Bytes from 0x80 map to themselves,
// which leaves multi-byte sequences unchanged.
constexpr std::array<unsigned char, 256> kAsciiLower = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

// Whether the haystack at `at` holds `needle` under ASCII folding.
bool MatchesAt(const unsigned char* at, std::string_view needle) {
  // Only the haystack side is folded, so an upper-case letter in the needle would never match. The
  // caller ensures that `needle.size()` bytes can be read at `at`.
  for (size_t i = 0; i < needle.size(); ++i) {
    if (kAsciiLower[at[i]] != static_cast<unsigned char>(needle[i])) return false;
  }
  return true;
}

}  // namespace

bool IsAscii(std::string_view text) { return FindNonAscii(text, 0) == text.size(); }

namespace {

// Whether the needle occurs at one of the candidate positions [pos, end) of
// `h`, filtered by blocks with the first and the last byte of the needle (in
// either case for a letter: a letter's byte with 0x20 set is its lower
// case) before the rest is compared. Gives the first position where it
// occurs, or the position where the blocks stopped when it does not.
#ifdef __SSE2__
struct BlockScan {
  bool found;
  size_t pos;
};

// The needle must not be empty, and `end` must leave room for a whole needle at each candidate.
// The second load then ends at pos + last + 16, at most end + last, which is still inside the
// haystack.
BlockScan ScanSse2(const unsigned char* h, size_t pos, size_t end, std::string_view needle) {
  const size_t last = needle.size() - 1;
  auto matcher = [](unsigned char c) {
    const bool letter = c >= 'a' && c <= 'z';
    // The fold must be 0 for anything but a letter: with 0x20 set, a '_' (0x5F) in the haystack
    // would turn into 0x7F and no longer equal the needle's own '_'.
    return std::pair{_mm_set1_epi8(static_cast<char>(c)), _mm_set1_epi8(letter ? 0x20 : 0)};
  };
  const auto [first, firstFold] = matcher(static_cast<unsigned char>(needle[0]));
  const auto [final, finalFold] = matcher(static_cast<unsigned char>(needle[last]));
  for (; pos + 16 <= end; pos += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos + last));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstFold), first),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, finalFold), final));
    // Hits are tried from the lowest bit up, so the first match found is the earliest. `mask &
    // (mask - 1)` drops the lowest set bit: 0b1010 becomes 0b1000.
    for (int mask = _mm_movemask_epi8(hit); mask != 0; mask &= mask - 1) {
      const size_t at = pos + static_cast<size_t>(__builtin_ctz(mask));
      if (MatchesAt(h + at, needle)) return {true, at};
    }
  }
  return {false, pos};
}

// The same, thirty-two positions at a time, for processors with AVX2.
__attribute__((target("avx2"))) BlockScan ScanAvx2(const unsigned char* h, size_t pos, size_t end,
                                                   std::string_view needle) {
  const size_t last = needle.size() - 1;
  // No lambda here: it would not share this function's target.
  const auto firstByte = static_cast<unsigned char>(needle[0]);
  const auto finalByte = static_cast<unsigned char>(needle[last]);
  const __m256i first = _mm256_set1_epi8(static_cast<char>(firstByte));
  const __m256i final = _mm256_set1_epi8(static_cast<char>(finalByte));
  const __m256i firstFold = _mm256_set1_epi8(firstByte >= 'a' && firstByte <= 'z' ? 0x20 : 0);
  const __m256i finalFold = _mm256_set1_epi8(finalByte >= 'a' && finalByte <= 'z' ? 0x20 : 0);
  for (; pos + 32 <= end; pos += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos + last));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, firstFold), first),
                                         _mm256_cmpeq_epi8(_mm256_or_si256(b, finalFold), final));
    // Unsigned because all 32 bits are in use: with only bit 31 set, `mask - 1` would overflow a
    // signed int.
    for (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0;
         mask &= mask - 1) {
      const size_t at = pos + static_cast<size_t>(__builtin_ctz(mask));
      if (MatchesAt(h + at, needle)) return {true, at};
    }
  }
  return {false, pos};
}
#endif

}  // namespace

size_t FindAsciiFolded(std::string_view haystack, std::string_view needle, size_t from) {
  // `from` is tested first, since the subtraction after it would wrap around if `from` were past
  // the end.
  if (from > haystack.size() || needle.size() > haystack.size() - from) {
    return std::string_view::npos;
  }
  // Must come before the code below, which reads the needle's first and last byte.
  if (needle.empty()) return from;
  const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
  // A haystack of 10 bytes and a needle of 3 give 10 - 2 = 8, so positions 0 to 7 are tried.
  const size_t candidates = haystack.size() - (needle.size() - 1);  // where it could begin
  size_t pos = from;
#ifdef __SSE2__
  static const bool avx2 = __builtin_cpu_supports("avx2");
  BlockScan scan = avx2 ? ScanAvx2(h, pos, candidates, needle) : BlockScan{false, pos};
  // Each stage goes on where the wider one stopped. With 58 candidates from 0, AVX2 covers 0 to
  // 31, SSE2 32 to 47 and the byte loop 48 to 57.
  if (!scan.found) scan = ScanSse2(h, scan.pos, candidates, needle);
  if (scan.found) return scan.pos;
  pos = scan.pos;
#endif
  const auto first = static_cast<unsigned char>(needle[0]);
  for (; pos < candidates; ++pos) {
    if (kAsciiLower[h[pos]] == first && MatchesAt(h + pos, needle)) return pos;
  }
  return std::string_view::npos;
}

bool ContainsAsciiFolded(std::string_view haystack, std::string_view needle) {
  return FindAsciiFolded(haystack, needle, 0) != std::string_view::npos;
}

bool IsValidUtf8(std::string_view text) { return FindInvalid(text, 0) == text.size(); }

// Valid text returns early without a copy. Otherwise each round writes U+FFFD for one bad byte and
// copies the valid stretch up to the next: for "a", FF, "b", `bad` is 1 and `next` is 3, so 3 - 1
// - 1 = 1 byte, the "b", follows. The result goes to a new string because one byte grows to three.
void MakeValidUtf8(std::string& text) {
  size_t bad = FindInvalid(text, 0);
  if (bad == text.size()) return;
  std::string valid(text, 0, bad);
  while (bad < text.size()) {
    AppendRune(valid, kReplacement);
    const size_t next = FindInvalid(text, bad + 1);
    valid.append(text, bad + 1, next - bad - 1);
    bad = next;
  }
  text = std::move(valid);
}

namespace {
// Bytes from 0x80 do not count, so multi-byte UTF-8 passes through EscapeControl whole.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string EscapeControl(std::string_view text) {
  if (!HasControlCharacter(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsControl(byte)) {
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // The two halves of the byte index the digits: 0x1b gives 1 and 11, hence \x1b.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// The result can differ in length from `text`, so positions in one do not carry over to the other:
// the Kelvin sign U+212A takes three bytes and its lower case 'k' one. The reserved size is only a
// starting guess.
std::string ToLowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    // ASCII up to the next byte from 0x80, a table lookup per byte.
    const size_t ascii = FindNonAscii(text, pos);
    const size_t start = out.size();
    out.resize(start + ascii - pos);
    for (size_t i = pos; i < ascii; ++i) {
      out[start + i - pos] = static_cast<char>(kAsciiLower[static_cast<unsigned char>(text[i])]);
    }
    pos = ascii;
    // Text that ends in ASCII stops here, as DecodeRune needs a byte to read.
    if (pos == text.size()) break;
    const DecodedRune r = DecodeRune(text, pos);
    AppendRune(out, r.rune < 0 ? kReplacement : u_tolower(r.rune));
    pos += r.size;
  }
  return out;
}

// The two positions advance separately, since characters that fold alike may differ in length.
// Invalid bytes count as U+FFFD, so they equal one another and a real U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    const int fa = ra.rune < 0 ? kReplacement : u_foldCase(ra.rune, U_FOLD_CASE_DEFAULT);
    const int fb = rb.rune < 0 ? kReplacement : u_foldCase(rb.rune, U_FOLD_CASE_DEFAULT);
    if (fa != fb) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both must be used up; otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace tessaly
