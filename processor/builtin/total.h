// A document's total: the amount on the line that names it, in English,
// German or French.
#pragma once

#include <string>
#include <vector>

#include "processor/builtin/text_lines.h"

namespace tessaly::processor::builtin {

// The total as written on the line that names the sum to pay ("Amount due",
// "Total", "Gesamtbetrag", "Summe", "Rechnungsbetrag", "Total TTC",
// "Montant", ...), not a subtotal, tax, net amount, payment or earlier
// balance; with its currency code ("84,20 EUR", "$12.50" as "12.50 USD").
// The strongest label wins, and of equal ones the last (a total on a later
// page, after its subtotals). A label whose amount stands on one of the next
// two lines takes it from there. The currency is the one on the line, else
// the one the text names most, else EUR for German and French text. Empty
// when no line names a total with an amount.
std::string ReadTotal(const std::vector<TextLine>& lines, Language language);

}  // namespace tessaly::processor::builtin
