// UTF-8 decoding and Unicode case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// One decoded code point. `rune` is -1 when the byte at the position does not
// begin a valid UTF-8 sequence (overlong forms, surrogates and values above
// U+10FFFF included); `size` is then 1, so each such byte counts on its own.
struct DecodedRune {
  int rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 form of `rune` to `out`.
void AppendRune(std::string& out, int rune);

// Whether every byte of `text` is below 0x80.
bool IsAscii(std::string_view text);

// The position of the first byte from 0x80 at or after `pos`; `text.size()`
// when there is none.
size_t FindNonAscii(std::string_view text, size_t pos);

// Whether `needle`, which holds no upper-case ASCII letter, occurs in
// `haystack` once the ASCII letters of `haystack` are lower-cased (other
// bytes compare as they are). An empty needle occurs everywhere.
bool ContainsAsciiFolded(std::string_view haystack, std::string_view needle);

// The first position from `from` where `needle` occurs in `haystack` in the
// same sense; npos when it does not.
size_t FindAsciiFolded(std::string_view haystack, std::string_view needle, size_t from);

// Whether `text` is valid UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

// Replaces, in place, each byte of `text` that is not part of valid UTF-8
// with U+FFFD.
void MakeValidUtf8(std::string& text);

// Replaces each character with its simple Unicode lower-case mapping, one
// character for one, independent of locale. A byte that is not valid UTF-8
// becomes U+FFFD.
std::string ToLowerSimple(std::string_view text);

// Whether `text` holds a control character: a C0 byte (NUL included) or DEL.
bool HasControlCharacter(std::string_view text);

// `text` with each control character (C0 or DEL) written as an escape: \t,
// \n and \r, and \xNN with two lower-case hex digits for the others. For
// names, paths and other outside text in a log line, so that one entry stays
// one line.
std::string EscapeControl(std::string_view text);

// Whether `a` and `b` are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the hex digit `c` (either case), or -1 when it is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessaly
