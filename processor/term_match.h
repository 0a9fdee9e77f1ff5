// Whether a document holds a search term: the term and the document's
// searched fields compared once both are folded (common/fold.h).
//
// A field is matched where it lies in memory, its ASCII letters compared
// without regard to case. The words of a field whose folding is more than
// that (such as "Müller" or "КВИТАНЦИЯ") are kept folded beside the
// document, so that a word is found without folding the field again; a
// phrase, and a field that is not ASCII, are folded as they are compared.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/document.h"
#include "processor/search_terms.h"

namespace tessaly::processor {

// A search term folded: a word holds no space, a phrase one space between
// each two of its words and none at its ends.
struct FoldedTerm {
  std::string text;  // never empty
  bool excluded = false;
  bool phrase() const { return text.find(' ') != std::string::npos; }
};

// The folded terms, in order; a term that folds to nothing is left out. A
// word whose folding holds a space becomes a phrase.
std::vector<FoldedTerm> FoldTerms(const std::vector<SearchTerm>& terms);

// The searched fields of a document, in the order they are compared:
// summary, vendor, category, file name, full text and note.
std::array<std::string_view, 6> SearchedFields(const Document& doc);

// The foldings of the words of `doc`'s searched fields whose folding is more
// than lower-casing ASCII letters, each followed by a space: what is kept
// beside the document. A word is the text between two ASCII white-space
// characters. Empty for a document whose fields are all ASCII.
std::string FoldedWords(const Document& doc);

// Whether the folding of one of `doc`'s searched fields holds `term`, where
// `foldedWords` is FoldedWords(doc).
bool Holds(const Document& doc, std::string_view foldedWords, const FoldedTerm& term);

// How often the folding of `text`, a searched field of a document whose
// FoldedWords are `foldedWords`, holds `term`, counted up to `most`
// (occurrences that overlap count apart).
int Occurrences(std::string_view text, std::string_view foldedWords, const FoldedTerm& term,
                int most);

// The offset in `text` of the character where the earliest occurrence of any
// of `terms` in its folding begins; nothing when none occurs.
std::optional<size_t> FirstOccurrence(std::string_view text, const std::vector<FoldedTerm>& terms);

}  // namespace tessaly::processor
