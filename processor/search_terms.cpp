/*
 * Splits a typed query into search terms and measures them against the limits. One position moves
 * left to right through the query; each round skips a white-space character or takes a term, first
 * its '-', then a phrase or a word. Parsing refuses nothing: the limits are a separate step on the
 * finished list.
 */
#include "processor/search_terms.h"

#include <unicode/uchar.h>

#include "common/text.h"

namespace tessaly::processor {
namespace {

// The length of the white-space character at `pos`, or 0 when there is none.
size_t WhiteSpaceAt(std::string_view text, size_t pos) {
  const DecodedRune r = DecodeRune(text, pos);
  return r.rune >= 0 && u_isUWhiteSpace(r.rune) ? r.size : 0;
}

bool AllWhiteSpace(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t space = WhiteSpaceAt(text, pos);
    if (space == 0) return false;
    pos += space;
  }
  return true;
}

}  // namespace

std::vector<SearchTerm> ParseSearchTerms(std::string_view query) {
  std::vector<SearchTerm> terms;
  size_t pos = 0;
  while (pos < query.size()) {
    if (const size_t space = WhiteSpaceAt(query, pos); space > 0) {
      pos += space;
      continue;
    }
    SearchTerm term;
    if (query[pos] == '-') {
      term.excluded = true;
      ++pos;
    }
    if (pos < query.size() && query[pos] == '"') {
      const size_t close = query.find('"', pos + 1);
      const size_t end = close == std::string_view::npos ? query.size() : close;
      term.text = query.substr(pos + 1, end - pos - 1);
      term.phrase = true;
      // The next term may start right at this place, without white space: "a b"c gives the phrase
      // a b and the word c.
      pos = close == std::string_view::npos ? end : close + 1;
      if (!AllWhiteSpace(term.text)) terms.push_back(std::move(term));
      continue;
    }
    const size_t start = pos;
    while (pos < query.size() && WhiteSpaceAt(query, pos) == 0) ++pos;
    term.text = query.substr(start, pos - start);
    // Empty when white space or the end follows the '-', so - a gives the word a, not excluded.
    // Only one '-' is taken off: --a excludes the word -a.
    if (!term.text.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

std::optional<std::string> TermsBeyondLimits(const std::vector<SearchTerm>& terms) {
  if (terms.size() > kMostSearchTerms) {
    return "more than " + std::to_string(kMostSearchTerms) + " terms";
  }
  for (const SearchTerm& term : terms) {
    // Only phrases are measured, before any folding; one of exactly kMostPhraseBytes passes.
    if (term.phrase && term.text.size() > kMostPhraseBytes) {
      return "a phrase longer than " + std::to_string(kMostPhraseBytes) + " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace tessaly::processor
