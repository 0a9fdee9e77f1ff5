// Reading a document's date: each form, the texts left unread, and the orders
// for dates whose day and month can swap.
#include "processor/document_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tessaly::processor {
namespace {

using namespace std::chrono;

// Forms read the same in every order; dates whose day and month can swap
// are in the next table.
TEST(DocumentDateTest, ReadsEachUnambiguousForm) {
  // Each row holds one expected date for all three orders, so a new row belongs here only if its
  // text reads the same under each of them.
  struct Case {
    // Passed on untouched, with outer spaces, a line break or a time of day left in, so trimming
    // is up to ReadDocumentDate.
    std::string text;
    std::optional<year_month_day> date;  // nothing: left unread
  } cases[] = {
      {"2025-03-10", 2025y / March / 10},
      {"  2025-03-10\n", 2025y / March / 10},
      {"2025/3/9", 2025y / March / 9},
      {"2025.03.10", 2025y / March / 10},
      {"2025-03-10T14:05:09+01:00", 2025y / March / 10},
      {"2025-03-10 14:05", 2025y / March / 10},
      {"10.03.2025", 2025y / March / 10},
      {"1.3.2025", 2025y / March / 1},
      {"10. 03. 2025", 2025y / March / 10},
      {"10.03.2025 14:05:09", 2025y / March / 10},
      {"10 March 2025", 2025y / March / 10},
      {"10 MAR 2025", 2025y / March / 10},
      {"10-Mar-2025", 2025y / March / 10},
      {"March 10, 2025", 2025y / March / 10},
      {"Mar. 10th, 2025", 2025y / March / 10},
      {"10th of March 2025", 2025y / March / 10},
      {"1st Sept 2025", 2025y / September / 1},
      {"10. März 2025", 2025y / March / 10},
      {"3. Jänner 2025", 2025y / January / 3},
      {"1er février 2025", 2025y / February / 1},
      {"15 août 2025", 2025y / August / 15},
      {"10 de marzo de 2025", 2025y / March / 10},
      {"1º de dezembro de 2025", 2025y / December / 1},
      {"12 dicembre 2025", 2025y / December / 12},
      {"5 mei 2025", 2025y / May / 5},
      {"31/12/2025", 2025y / December / 31},
      {"12/31/2025", 2025y / December / 31},
      {"05/05/2025", 2025y / May / 5},
      {"13-04-2025", 2025y / April / 13},
      {"29.02.2024", 2024y / February / 29},

      {"29.02.2025", std::nullopt},  // not a leap year
      {"31.04.2025", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"10.03.25", std::nullopt},  // two-digit year
      {"10/03/25", std::nullopt},
      {"20250310", std::nullopt},
      {"0999-01-01", std::nullopt},
      {"March 2025", std::nullopt},
      {"10 March", std::nullopt},
      {"2025", std::nullopt},
      {"Q1 2025", std::nullopt},
      {"10 Smarch 2025", std::nullopt},
      {"10 March 2025 and 11 March 2025", std::nullopt},
      {"about 10.03.2025", std::nullopt},
      {"10.03.2025 noon", std::nullopt},
      {"2025-03-10x", std::nullopt},
      {"10.03/2025", std::nullopt},
      {"123.03.2025", std::nullopt},
      {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The order must not matter even for slashed rows: 31/12/2025 and 12/31/2025 both give 31
    // December, since 31 cannot be a month. A row such as 03/04/2025 would fail here under at
    // least one order.
    for (DateOrder order :
         {DateOrder::kDayMonthYear, DateOrder::kMonthDayYear, DateOrder::kYearMonthDay}) {
      // Two optionals are equal when both are empty or both hold the same date, so a nullopt row
      // passes only if nothing was read. Building a year_month_day does not check that the day
      // exists, so the row 29.02.2025 shows that the reader itself has to turn such dates down.
      EXPECT_EQ(ReadDocumentDate(c.text, order), c.date);
    }
  }
}

// The order decides only when both leading numbers could be months and they differ. 03/04/2025 is
// 3 April day first and 4 March month first, and stays unread under year first, which fits no text
// that ends in its year. With dots the day comes first whatever the order, so 03.04.2025 is 3
// April in all three columns.
TEST(DocumentDateTest, ReadsDatesWhoseDayAndMonthCanSwapInTheOrderGiven) {
  struct Case {
    std::string text;
    // Rows fill these by position and all three share a type, so two swapped values would still
    // compile and show up only as a failed expectation.
    std::optional<year_month_day> dmy, mdy, ymd;
  } cases[] = {
      {"03/04/2025", 2025y / April / 3, 2025y / March / 4, std::nullopt},
      {"3-4-2025", 2025y / April / 3, 2025y / March / 4, std::nullopt},
      {"12/11/2025 14:05", 2025y / November / 12, 2025y / December / 11, std::nullopt},
      // Forms that are read one way only, whatever the order.
      {"05/05/2025", 2025y / May / 5, 2025y / May / 5, 2025y / May / 5},
      {"31/12/2025", 2025y / December / 31, 2025y / December / 31, 2025y / December / 31},
      {"12/31/2025", 2025y / December / 31, 2025y / December / 31, 2025y / December / 31},
      {"03.04.2025", 2025y / April / 3, 2025y / April / 3, 2025y / April / 3},
      {"2025/03/04", 2025y / March / 4, 2025y / March / 4, 2025y / March / 4},
      {"4 March 2025", 2025y / March / 4, 2025y / March / 4, 2025y / March / 4},
      // Still not dates in any order.
      {"03/04/25", std::nullopt, std::nullopt, std::nullopt},
      {"13/13/2025", std::nullopt, std::nullopt, std::nullopt},
      {"03/04-2025", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Spelled out instead of looped over the orders, because each order has its own expected
    // column.
    EXPECT_EQ(ReadDocumentDate(c.text, DateOrder::kDayMonthYear), c.dmy);
    EXPECT_EQ(ReadDocumentDate(c.text, DateOrder::kMonthDayYear), c.mdy);
    EXPECT_EQ(ReadDocumentDate(c.text, DateOrder::kYearMonthDay), c.ymd);
  }
}

// A setting must match exactly, so capitals, separators, a trailing space or empty text give no
// order. A locale name gives an order in each row, with day first as the fallback for names
// without a listed territory, such as POSIX or the empty name.
TEST(DocumentDateTest, DateOrdersOfSettingsAndLocales) {
  struct Case {
    std::string text;
    std::optional<DateOrder> order;
  } settings[] = {
      {"dmy", DateOrder::kDayMonthYear},
      {"mdy", DateOrder::kMonthDayYear},
      {"ymd", DateOrder::kYearMonthDay},
      {"DMY", std::nullopt},
      {"d/m/y", std::nullopt},
      {"dmy ", std::nullopt},
      {"", std::nullopt},
  };
  // The text is streamed into the failure message because this loop sets no trace.
  for (const Case& c : settings) EXPECT_EQ(ParseDateOrder(c.text), c.order) << c.text;
  struct Locale {
    std::string name;
    // Not optional, unlike the settings' order: even an empty name is expected to yield one.
    DateOrder order;
  } locales[] = {
      {"en_US.UTF-8", DateOrder::kMonthDayYear},
      {"en_US", DateOrder::kMonthDayYear},
      {"es_US.UTF-8", DateOrder::kMonthDayYear},
      {"en_PH.UTF-8", DateOrder::kMonthDayYear},
      {"fil_PH", DateOrder::kMonthDayYear},
      {"en_FM@x", DateOrder::kMonthDayYear},
      {"en_GB.UTF-8", DateOrder::kDayMonthYear},
      {"de_DE@euro", DateOrder::kDayMonthYear},
      {"fr_CA.UTF-8", DateOrder::kDayMonthYear},
      {"en_USA", DateOrder::kDayMonthYear},
      {"C.UTF-8", DateOrder::kDayMonthYear},
      {"POSIX", DateOrder::kDayMonthYear},
      {"", DateOrder::kDayMonthYear},
  };
  // The territory decides, not the language: en_US and es_US are month first while en_GB is day
  // first. It has to match whole, up to a dot, an at sign or the end, so en_USA does not count as
  // en_US and falls back to day first.
  for (const Locale& l : locales) EXPECT_EQ(DateOrderOfLocale(l.name), l.order) << l.name;
}

}  // namespace
}  // namespace tessaly::processor
