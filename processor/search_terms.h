// The terms of a search as a person types them: words, "quoted phrases" and
// -excluded words.
#pragma once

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

}  // namespace tessaly::processor
