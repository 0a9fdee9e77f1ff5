// A document's own date, found in its text.
#pragma once

#include <string>
#include <vector>

#include "processor/builtin/text_lines.h"

namespace tessaly::processor::builtin {

// How a date of numbers with slashes or dashes is read: 03/04/2025 is the
// 3rd of April day first, the 4th of March month first.
enum class DayOrder { kDayFirst, kMonthFirst };

// The document's date as YYYY-MM-DD:
// - the first date on a line that labels it as the document's ("Invoice
//   date", "Rechnungsdatum", "Datum", "Date de facture", "Date", ...);
// - else the date of a "place, date" line ("München, 04.03.2025", "Paris, le
//   4 mars 2025");
// - else the first date on a line that is not about another date: due dates,
//   periods, birth dates and deadlines are passed over.
// Numbers with dots are day first; with slashes or dashes in `order`; names
// of months in English, German and French. Empty when there is none.
std::string ReadDocumentDay(const std::vector<TextLine>& lines, DayOrder order);

}  // namespace tessaly::processor::builtin
