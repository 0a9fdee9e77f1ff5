// A document's own date, found in its text.
#pragma once

#include <string>
#include <vector>

#include "processor/builtin/text_lines.h"
#include "processor/document_date.h"

namespace tessaly::processor::builtin {

// The document's date as YYYY-MM-DD:
// - the first date on a line that labels it as the document's ("Invoice
//   date", "Rechnungsdatum", "Datum", "Date de facture", "Date", ...);
// - else the date of a "place, date" line ("München, 04.03.2025", "Paris, le
//   4 mars 2025");
// - else the first date on a line that is not about another date: due dates,
//   periods, birth dates and deadlines are passed over.
// Each date is read as ReadDocumentDate reads it: numbers with dots day
// first, with slashes or dashes as the one reading that is a date, else in
// `order` (processor/document_date.h); names of months in English, German and
// French. Empty when there is none.
std::string ReadDocumentDay(const std::vector<TextLine>& lines, DateOrder order);

}  // namespace tessaly::processor::builtin
