// Whether a document holds a search term: the term and the document's
// searched fields compared once both are folded (common/fold.h), the fields
// folded once when the document entered the catalogue
// (processor/folded_fields.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/document.h"
#include "processor/folded_fields.h"
#include "processor/search_terms.h"

namespace tessaly::processor {

// A search term folded: a word holds no space, a phrase one space between
// each two of its words and none at its ends.
struct FoldedTerm {
  std::string text;  // never empty
  bool excluded = false;
  BytePairs pairs;  // those of `text`
  bool phrase() const { return text.find(' ') != std::string::npos; }
};

// The folded terms, in order; a term that folds to nothing is left out. A
// word whose folding holds a space becomes a phrase.
std::vector<FoldedTerm> FoldTerms(const std::vector<SearchTerm>& terms);

// Whether the folding of one of `doc`'s searched fields holds `term`, where
// `folded` is FoldedFields::Of(doc).
bool Holds(const Document& doc, const FoldedFields& folded, const FoldedTerm& term);

// How often the folding of `field` holds `term`, counted up to `most`
// (occurrences that overlap count apart).
int Occurrences(const FieldText& field, const FoldedTerm& term, int most);

// The offset in searched field `field` of `doc` of the character where the
// earliest occurrence of any of `terms` in its folding begins; nothing when
// none occurs.
std::optional<size_t> FirstOccurrence(const Document& doc, const FoldedFields& folded, size_t field,
                                      const std::vector<FoldedTerm>& terms);

}  // namespace tessaly::processor
