// Reading a document's text line by line: the lines, their folded forms for
// matching, and the language the text is written in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::processor::builtin {

// One line of a document's text, as written and folded (common/fold.h:
// lower-case, without accents, runs of white space one space).
struct TextLine {
  std::string_view text;
  std::string folded;
};

// The lines of `text` that hold more than white space, in order. The views
// point into `text`.
std::vector<TextLine> SplitLines(std::string_view text);

enum class Language { kEnglish, kGerman, kFrench };

// The language most of the lines' common words belong to; English when none
// stands out.
Language GuessLanguage(const std::vector<TextLine>& lines);

// Whether `folded` holds `word` (folded too, and possibly several words)
// with no letter or digit just before or after it.
bool HasWord(std::string_view folded, std::string_view word);

// Whether `folded` holds a word that begins with `stem`.
bool HasStem(std::string_view folded, std::string_view stem);

// Where `word` starts in `folded` as HasWord finds it, npos when it does not.
size_t FindWord(std::string_view folded, std::string_view word, size_t from = 0);

}  // namespace tessaly::processor::builtin
