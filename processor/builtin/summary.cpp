/*
 * Turns fields already read into a sentence or two about a document, and picks out a letter's
 * subject. MakeSummary starts from the category's noun and adds a phrase for each field that is
 * not empty. SubjectOf matches its labels on a line's folded form but cuts the subject from the
 * text as written, so case and accents survive.
 */
#include "processor/builtin/summary.h"

#include <map>

namespace tessaly::processor::builtin {
namespace {

// How a summary names a document of each category.
const std::map<std::string_view, std::string_view>& Nouns() {
  static const std::map<std::string_view, std::string_view> nouns = {
      {"tax", "Tax document"},
      {"expense", "Expense claim"},
      {"bill", "Bill"},
      {"invoice", "Invoice"},
      {"medical", "Medical document"},
      {"receipt", "Receipt"},
      {"bank", "Bank statement"},
      {"insurance", "Insurance document"},
      {"legal", "Legal document"},
      {"correspondence", "Letter"},
      {"other", "Document"}};
  return nouns;
}

constexpr std::string_view kSubjectLabels[] = {
    "betreff:", "betreff :", "subject:",  "subject :", "objet:",
    "objet :",  "re:",       "concerne:", "concerne :"};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // SplitLines cuts at '\n' alone, so text with CRLF line ends leaves a '\r' here.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string SubjectOf(const std::vector<TextLine>& lines) {
  for (const TextLine& line : lines) {
    for (std::string_view label : kSubjectLabels) {
      if (!line.folded.starts_with(label)) continue;
      // The label's length in the text as written: up to its colon.
      const size_t colon = line.text.find(':');
      if (colon == std::string_view::npos) continue;
      // The first labelled line settles it: a bare "Betreff:" gives an empty subject, and later
      // lines are not tried.
      return std::string(Trim(line.text.substr(colon + 1)));
    }
  }
  return "";
}

std::string MakeSummary(const SummaryFacts& facts, bool hasText) {
  if (!hasText) return "Blank page.";
  // A category missing from the table still gets a sentence, with "Document" as its noun.
  auto noun = Nouns().find(facts.category);
  std::string summary(noun == Nouns().end() ? "Document" : noun->second);
  if (!facts.vendor.empty()) summary += " from " + std::string(facts.vendor);
  if (!facts.date.empty()) summary += " dated " + std::string(facts.date);
  if (!facts.amount.empty()) summary += " for " + std::string(facts.amount);
  summary += '.';
  if (!facts.subject.empty()) {
    std::string subject(facts.subject);
    // back() needs the check for an empty subject above. "Ihre Rechnung" gains a full stop, "Noch
    // offen?" stays as it is.
    if (subject.back() != '.' && subject.back() != '!' && subject.back() != '?') subject += '.';
    summary += " " + subject;
  }
  return summary;
}

}  // namespace tessaly::processor::builtin
