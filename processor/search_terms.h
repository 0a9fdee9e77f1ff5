// The terms of a search as a person types them: words, "quoted phrases" and
// -excluded words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::processor {

struct SearchTerm {
  std::string text;       // as written, without the quotes and the '-'
  bool phrase = false;    // written in double quotes: may hold white space
  bool excluded = false;  // written after a '-'
};

// Splits `query` at white space (any Unicode white space) into terms, in
// order. A '"' at the start of a term opens a phrase that runs to the next
// '"' or to the end of the query; elsewhere '"' is part of a word. A '-' at
// the start of a term excludes the word or phrase after it. A lone '-', and
// a phrase with nothing but white space in it, give no term. Never fails.
std::vector<SearchTerm> ParseSearchTerms(std::string_view query);

// The most a search may ask for, so that its cost stays bounded: the bytes of
// the query, the terms in it and the bytes of one phrase.
inline constexpr size_t kMostQueryBytes = 4096;
inline constexpr size_t kMostSearchTerms = 64;
inline constexpr size_t kMostPhraseBytes = 256;

// Which of those limits `terms` goes beyond, named ("more than 64 terms", "a
// phrase longer than 256 bytes"); nothing when it keeps to them.
std::optional<std::string> TermsBeyondLimits(const std::vector<SearchTerm>& terms);

}  // namespace tessaly::processor
