// Folding of text for matching, so that "STRASSE" finds "Straße", "cafe"
// finds "Café", "soren" finds "Søren" and "ﬁle" finds "file".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// `text` folded for matching, as UTF-8:
// - compatibility forms and full case folding (Unicode NFKC_Casefold, which
//   also drops default-ignorable characters such as the soft hyphen): "ﬁ" is
//   "fi", full-width "Ａ" is "a", "ß" is "ss";
// - marks removed after canonical decomposition: "é" is "e", "ṏ" is "o";
// - the Latin letters that Unicode does not decompose folded to their base
//   letters: "ø" is "o", "ł" is "l", "đ" and "ð" are "d", "ħ" is "h", "ı" is
//   "i"; "æ", "œ" and "þ" are "ae", "oe" and "th";
// - every run of white space one space.
// A byte that is not valid UTF-8 becomes U+FFFD. Text cut before an ASCII
// character folds piece by piece to the folded whole, once a run of spaces
// where the pieces meet is made one. Safe to call from several threads at
// once.
std::string FoldText(std::string_view text);

// The same, with `origins` set to one entry per byte of the result: the
// offset in `text` where the character it came from begins.
std::string FoldText(std::string_view text, std::vector<uint32_t>& origins);

// Whether `folded`, the folding of `text`, is no more than `text` with its
// ASCII letters lower-cased and each run of ASCII white space made one
// space: then `text` can be matched as it stands. True for all ASCII text.
bool IsAsciiFolding(std::string_view text, std::string_view folded);

}  // namespace tessaly
