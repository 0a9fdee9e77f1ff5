#include "processor/term_match.h"

#include <algorithm>

#include "common/fold.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The word of `text` that holds [pos, pos + length), which holds no ASCII
// white space: from the white space before it to the white space after it.
std::string_view WordAround(std::string_view text, size_t pos, size_t length) {
  size_t begin = pos, end = pos + length;
  while (begin > 0 && !IsAsciiSpace(text[begin - 1])) --begin;
  while (end < text.size() && !IsAsciiSpace(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// Whether a word of `field` that holds the folded `word` as it stands holds
// it once folded too (an ASCII word always does). A word of the field whose
// folding holds it although the word as it stands does not is among the
// document's folded words.
bool WordInPlace(std::string_view field, std::string_view word) {
  for (size_t at = FindAsciiFolded(field, word, 0); at != npos;) {
    const std::string_view around = WordAround(field, at, word.size());
    if (IsAscii(around) || FoldText(around).find(word) != npos) return true;
    at = FindAsciiFolded(field, word, static_cast<size_t>(around.end() - field.begin()));
  }
  return false;
}

bool HoldsWord(const Document& doc, std::string_view foldedWords, std::string_view word) {
  // The folded words first: they are few, and a word found there (one with
  // accents, mostly) is not looked for through the fields.
  if (ContainsAsciiFolded(foldedWords, word)) return true;
  for (std::string_view field : SearchedFields(doc)) {
    if (WordInPlace(field, word)) return true;
  }
  return false;
}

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

// Where `text` holds `term` from `from` on, compared as ASCII folds: exact
// for text that folds as ASCII.
struct Span {
  size_t begin = npos, end = npos;
};
Span FindInPlace(std::string_view text, std::string_view term, size_t from) {
  const size_t space = term.find(' ');
  if (space == npos) {
    const size_t at = FindAsciiFolded(text, term, from);
    return {at, at == npos ? npos : at + term.size()};
  }
  const std::string_view first = term.substr(0, space);
  for (size_t at = FindAsciiFolded(text, first, from); at != npos;
       at = FindAsciiFolded(text, first, at + 1)) {
    if (const size_t end = PhraseEnd(text, at + first.size(), term.substr(space)); end != npos) {
      return {at, end};
    }
  }
  return {};
}

// Whether no word of `term` occurs in the folded words: then the term can
// occur in the folding of a field only where the field folds as ASCII.
bool OnlyInPlace(std::string_view foldedWords, std::string_view term) {
  for (size_t begin = 0; begin < term.size();) {
    const size_t end = std::min(term.find(' ', begin), term.size());
    if (ContainsAsciiFolded(foldedWords, term.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return true;
}

// How often the folding of `field` holds `term`, counted up to `most`. With
// `inPlace` (OnlyInPlace), the term is found as the field stands, and where
// that is in words that are not ASCII, checked in their folding.
int Count(std::string_view field, std::string_view term, bool inPlace, int most) {
  int count = 0;
  const bool ascii = IsAscii(field);
  if (!ascii && !inPlace) {
    const std::string folded = FoldText(field);
    for (size_t at = folded.find(term); at != npos && count < most;
         at = folded.find(term, at + 1)) {
      ++count;
    }
    return count;
  }
  for (Span at = FindInPlace(field, term, 0); at.begin != npos && count < most;
       at = FindInPlace(field, term, at.begin + 1)) {
    const std::string_view around = WordAround(field, at.begin, at.end - at.begin);
    if (ascii || IsAscii(around) || FoldText(around).find(term) != npos) ++count;
  }
  return count;
}

}  // namespace

std::vector<FoldedTerm> FoldTerms(const std::vector<SearchTerm>& terms) {
  std::vector<FoldedTerm> folded;
  for (const SearchTerm& term : terms) {
    std::string text = FoldText(term.text);
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) continue;
    text = text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
    folded.push_back({std::move(text), term.excluded});
  }
  return folded;
}

std::array<std::string_view, 6> SearchedFields(const Document& doc) {
  return {doc.Summary, doc.Vendor, doc.Category, doc.Filename, doc.FullText, doc.Note};
}

std::string FoldedWords(const Document& doc) {
  std::string words;
  for (std::string_view field : SearchedFields(doc)) {
    for (size_t pos = FindNonAscii(field, 0); pos < field.size();) {
      const std::string_view word = WordAround(field, pos, 0);
      const std::string folded = FoldText(word);
      if (!IsAsciiFolding(word, folded)) {
        words += folded;
        words += ' ';
      }
      pos = FindNonAscii(field, static_cast<size_t>(word.end() - field.begin()));
    }
  }
  words.shrink_to_fit();
  return words;
}

bool Holds(const Document& doc, std::string_view foldedWords, const FoldedTerm& term) {
  const std::string_view text = term.text;
  if (!term.phrase()) return HoldsWord(doc, foldedWords, text);
  // Each word of the phrase somewhere first: most documents fail there.
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = std::min(text.find(' ', begin), text.size());
    if (!HoldsWord(doc, foldedWords, text.substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  const bool inPlace = OnlyInPlace(foldedWords, text);
  for (std::string_view field : SearchedFields(doc)) {
    if (Count(field, text, inPlace, 1) > 0) return true;
  }
  return false;
}

int Occurrences(std::string_view text, std::string_view foldedWords, const FoldedTerm& term,
                int most) {
  return Count(text, term.text, OnlyInPlace(foldedWords, term.text), most);
}

std::optional<size_t> FirstOccurrence(std::string_view text, const std::vector<FoldedTerm>& terms) {
  std::optional<size_t> first;
  if (IsAscii(text)) {
    for (const FoldedTerm& term : terms) {
      const size_t at = FindInPlace(text, term.text, 0).begin;
      if (at != npos && (!first || at < *first)) first = at;
    }
    return first;
  }
  std::vector<uint32_t> origins;
  const std::string folded = FoldText(text, origins);
  for (const FoldedTerm& term : terms) {
    const size_t at = folded.find(term.text);
    if (at != npos && (!first || origins[at] < *first)) first = origins[at];
  }
  return first;
}

}  // namespace tessaly::processor
