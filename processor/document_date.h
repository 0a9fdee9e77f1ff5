// The calendar date of a document, read from the free text that the analysis
// gave as its date.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tessaly::processor {

// How a date written with numbers alone and the year last is read when its
// day and month can swap (03/04/2025): day first, month first, or not at
// all (a year-first order says nothing of such dates).
enum class DateOrder { kDayMonthYear, kMonthDayYear, kYearMonthDay };

// "dmy", "mdy" or "ymd"; nothing for any other text.
std::optional<DateOrder> ParseDateOrder(std::string_view text);

// The order of the locale `name` ("en_US.UTF-8", "de_DE@euro", "C"):
// kMonthDayYear for the territories that write the month first (see
// kMonthFirstTerritories), kDayMonthYear for every other name.
inline constexpr std::string_view kMonthFirstTerritories[] = {"US", "PH", "FM", "MH", "PW", "AS",
                                                              "GU", "MP", "PR", "UM", "VI"};
DateOrder DateOrderOfLocale(std::string_view name);

// The date `text` names when it can be read only one way, with white space
// around it and a time of day after it allowed:
// - year first: 2025-03-10, 2025/3/10, 2025.03.10, 2025-03-10T14:05:00Z;
// - day first with dots: 10.03.2025, 10. 3. 2025;
// - with the month's name or its abbreviation in English, German, French,
//   Spanish, Italian, Dutch or Portuguese, in either order, with ordinals
//   and "of" or "de": 10 March 2025, 10. März 2025, March 10th, 2025,
//   10-Mar-2025, 1er mars 2025, 10 de marzo de 2025;
// - with slashes or dashes and the year last: as the one reading that is a
//   date (31/12/2025, 12/31/2025, 05/05/2025); when both are (03/04/2025),
//   in the order `order` gives, and not at all for kYearMonthDay.
// Years have four digits. Nothing for any other text, and for a day that the
// month does not have.
std::optional<std::chrono::year_month_day> ReadDocumentDate(std::string_view text, DateOrder order);

}  // namespace tessaly::processor
