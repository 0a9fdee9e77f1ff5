// Analysis results that tests archive: two expenses in different currencies
// and a letter.
#pragma once

#include "processor/analyzer.h"

namespace tessaly::testing {

// Designated initializers have to follow the member order of KimiResult. The currency sign stands
// before the number here.
inline const processor::KimiResult kReceipt{.Category = "receipt",
                                            .Summary = "Lunch at Joe's.",
                                            .FullText = "JOE'S\nTotal 12.50",
                                            .IsExpense = true,
                                            .Amount = "$12.50",
                                            .Vendor = "Joe's",
                                            .Date = "2025-03-04"};
// The amount has a currency code after the number, unlike "$12.50" above. The date lies three days
// before the receipt's, so the order of declaration is not the order of dates.
inline const processor::KimiResult kInvoice{.Category = "invoice",
                                            .Summary = "Power bill.",
                                            .FullText = "POWER CO\n80 EUR",
                                            .IsExpense = true,
                                            .Amount = "80 EUR",
                                            .Vendor = "Power Co",
                                            .Date = "2025-03-01"};
// IsExpense, Amount, Vendor and Date are not named, so they keep KimiResult's defaults.
inline const processor::KimiResult kLetter{
    .Category = "letter", .Summary = "A letter.", .FullText = "Dear you"};

}  // namespace tessaly::testing
