// The summary the built-in analysis writes: one or two plain sentences made
// from the fields it found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/builtin/text_lines.h"

namespace tessaly::processor::builtin {

// What a summary is made from.
struct SummaryFacts {
  std::string_view category;
  std::string_view vendor;
  std::string_view date;    // YYYY-MM-DD, or empty
  std::string_view amount;  // as the total gives it, or empty
  std::string_view subject;
};

// "Invoice from Stadtwerke München dated 2025-03-04 for 84,20 EUR.", then the
// subject as a sentence of its own; parts that are empty are left out
// ("Receipt.", "Blank page." for a document without text).
std::string MakeSummary(const SummaryFacts& facts, bool hasText);

// The subject line of a letter ("Betreff: ...", "Subject: ...", "Objet : ...",
// "Re: ..."), without its label; empty when there is none.
std::string SubjectOf(const std::vector<TextLine>& lines);

}  // namespace tessaly::processor::builtin
