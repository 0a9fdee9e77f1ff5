/*
 * Walks the folded lines once and picks one date by the words around it. DatesOn finds the dates
 * of a line, and the text before the first of them is tested for a label or a place. A labelled
 * date ends the search at once, while a place's date and the first plain date are only remembered
 * until the last line has been seen. Format writes whichever wins.
 */
#include "processor/builtin/dated.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>

#include "processor/document_date.h"

namespace tessaly::processor::builtin {
namespace {

using std::chrono::year_month_day;

// Compared with folded text, so entries are in lower case and without accents; a new label must be
// written the same way.
constexpr std::string_view kDateLabels[] = {"invoice date",
                                            "date of invoice",
                                            "date of issue",
                                            "issue date",
                                            "issued on",
                                            "statement date",
                                            "letter date",
                                            "receipt date",
                                            "bill date",
                                            "document date",
                                            "rechnungsdatum",
                                            "belegdatum",
                                            "ausstellungsdatum",
                                            "datum",
                                            "bescheiddatum",
                                            "date de facture",
                                            "date de la facture",
                                            "date d'emission",
                                            "date d emission",
                                            "facture du",
                                            "date du document",
                                            "date",
                                            "dated",
                                            "le",
                                            "vom"};

// Lines about another date than the document's.
constexpr std::string_view kOtherDates[] = {
    "due",      "payable by",     "pay by",      "faellig",     "fallig",  "zahlbar",  "bis zum",
    "echeance", "a regler avant", "avant le",    "period",      "periode", "zeitraum", "leistung",
    "service",  "delivery",       "lieferdatum", "livraison",   "birth",   "geburt",   "naissance",
    "valid",    "gultig",         "expires",     "expiry",      "ablauf",  "from",     "until",
    "bis",      "abbuchung",      "debit on",    "prelevement", "start",   "beginn",   "ende",
    "end",      "last payment",   "letzte",      "prochain",    "next",    "naechste", "nachste",
    "frist",    "deadline",       "limite"};

// Dates as written, on a folded line: numbers, or a day and a month's name.
const std::regex& DatePattern() {
  // Group 1 is the whole date, in one of four shapes: "2025-03-04", "4. 3. 2025", "4th of march
  // 2025" or "march 4, 2025". The year needs four digits. Any word of three to nine letters passes
  // for a month here, so a match is only a candidate until ReadDocumentDate has read it. Being
  // static, the pattern is compiled once.
  static const std::regex pattern(
      R"(\b(\d{4}-\d{1,2}-\d{1,2}|\d{1,2}\s?[./-]\s?\d{1,2}\s?[./-]\s?\d{4}|\d{1,2}(?:st|nd|rd|th|er)?\.?\s+(?:of\s+)?[a-z]{3,9}\.?\s+\d{4}|[a-z]{3,9}\.?\s+\d{1,2}(?:st|nd|rd|th)?,?\s+\d{4}))");
  return pattern;
}

std::string Format(year_month_day date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

struct Found {
  year_month_day date;
  size_t at;  // where it starts on the folded line
};

// The dates on a folded line, in order.
std::vector<Found> DatesOn(const std::string& folded, DateOrder order) {
  std::vector<Found> dates;
  for (auto it = std::sregex_iterator(folded.begin(), folded.end(), DatePattern());
       it != std::sregex_iterator(); ++it) {
    // A match that does not read as a date is dropped, so a later one on the line can become the
    // first. The position counts from the start of the line, which lets the caller cut out the
    // text before the date.
    if (auto date = ReadDocumentDate((*it)[1].str(), order)) {
      dates.push_back({*date, static_cast<size_t>(it->position(1))});
    }
  }
  return dates;
}

bool AboutAnotherDate(std::string_view folded) {
  for (std::string_view word : kOtherDates) {
    if (HasWord(folded, word)) return true;
  }
  // Within compounds too: "Geburtsdatum", "Fälligkeitsdatum".
  for (std::string_view stem : {"geburt", "fallig", "faellig", "lieferdatum", "zahlungsziel"}) {
    if (HasStem(folded, stem)) return true;
  }
  return false;
}

// Whether the text before a date on its line labels it as the document's.
bool Labelled(std::string_view before) {
  for (std::string_view label : kDateLabels) {
    if (HasWord(before, label)) return true;
  }
  return false;
}

// "München, 04.03.2025": a place and a comma before the date, nothing else.
bool PlaceAndDate(std::string_view before) {
  // The last comma counts, so the place may hold commas itself. For "berlin, den 04.03.2025" the
  // text before the date is "berlin, den ": the rest after the comma is "den " and the place
  // "berlin". A digit or colon in the place rejects the line, as in "tel: 123, ".
  const size_t comma = before.rfind(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  std::string_view rest = before.substr(comma + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!(rest.empty() || rest == "le " || rest == "den " || rest == "am ")) return false;
  const std::string_view place = before.substr(0, comma);
  return place.size() <= 40 && place.find_first_of("0123456789:") == std::string_view::npos;
}

}  // namespace

std::string ReadDocumentDay(const std::vector<TextLine>& lines, DateOrder order) {
  std::optional<year_month_day> placed, first;
  for (const TextLine& line : lines) {
    const std::vector<Found> dates = DatesOn(line.folded, order);
    if (dates.empty()) continue;
    // Only the line's first date is ever considered. In the example below, this text is "datum: ",
    // so the due date's word further on does not count against it.
    const std::string_view before = std::string_view(line.folded).substr(0, dates[0].at);
    // "Datum: 04.03.2025  Fällig: 18.03.2025": the label right before.
    if (Labelled(before) && !AboutAnotherDate(before)) return Format(dates[0].date);
    // Without a label the whole line is tested, so a word after the date, as in "18.03.2025
    // zahlbar", rules it out too.
    if (AboutAnotherDate(line.folded)) continue;
    if (!placed && PlaceAndDate(before)) placed = dates[0].date;
    if (!first) first = dates[0].date;
  }
  // A place's date wins even when a plain date stood on an earlier line.
  if (placed) return Format(*placed);
  if (first) return Format(*first);
  return "";
}

}  // namespace tessaly::processor::builtin
