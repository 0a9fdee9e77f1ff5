#include "processor/term_match.h"

#include "common/fold.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Where `text` at `pos` ends once it goes on with `rest` of a phrase,
// compared as ASCII folds: a space in `rest` stands for a run of ASCII white
// space; npos when it does not go on so.
size_t PhraseEnd(std::string_view text, size_t pos, std::string_view rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ' ') {
      if (pos == text.size() || !IsAsciiSpace(text[pos])) return npos;
      while (pos < text.size() && IsAsciiSpace(text[pos])) ++pos;
    } else {
      if (pos == text.size() || AsciiLower(text[pos]) != rest[i]) return npos;
      ++pos;
    }
  }
  return pos;
}

// Where `field` holds `term` from `from` on: a folding holds it as it
// stands (it has no upper-case ASCII letter, nor a run of spaces); a field
// in place holds it compared as ASCII folds.
size_t Find(const FieldText& field, std::string_view term, size_t from) {
  const size_t space = field.inPlace ? term.find(' ') : npos;
  if (space == npos) return FindAsciiFolded(field.text, term, from);
  const std::string_view first = term.substr(0, space);
  for (size_t at = FindAsciiFolded(field.text, first, from); at != npos;
       at = FindAsciiFolded(field.text, first, at + 1)) {
    if (PhraseEnd(field.text, at + first.size(), term.substr(space)) != npos) return at;
  }
  return npos;
}

}  // namespace

std::vector<FoldedTerm> FoldTerms(const std::vector<SearchTerm>& terms) {
  std::vector<FoldedTerm> folded;
  for (const SearchTerm& term : terms) {
    std::string text = FoldText(term.text);
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    text = text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
    BytePairs pairs;
    pairs.Add(text);
    folded.push_back({std::move(text), term.excluded, pairs});
  }
  return folded;
}

bool Holds(const Document& doc, const FoldedFields& folded, const FoldedTerm& term) {
  if (!folded.pairs().Holds(term.pairs)) return false;
  for (size_t field = 0; field < kSearchedFields; ++field) {
    if (Find(folded.Field(doc, field), term.text, 0) != npos) return true;
  }
  return false;
}

int Occurrences(const FieldText& field, const FoldedTerm& term, int most) {
  int count = 0;
  for (size_t at = Find(field, term.text, 0); at != npos && count < most;
       at = Find(field, term.text, at + 1)) {
    ++count;
  }
  return count;
}

std::optional<size_t> FirstOccurrence(const Document& doc, const FoldedFields& folded, size_t field,
                                      const std::vector<FoldedTerm>& terms) {
  const FieldText text = folded.Field(doc, field);
  std::optional<size_t> first;
  for (const FoldedTerm& term : terms) {
    const size_t at = Find(text, term.text, 0);
    if (at != npos && (!first || at < *first)) first = at;
  }
  if (!first) return std::nullopt;
  return folded.Origin(field, *first);
}

}  // namespace tessaly::processor
