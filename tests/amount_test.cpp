// Reading amounts of money: the forms read, and the texts left unread.
#include "processor/amount.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaly::processor {
namespace {

TEST(AmountTest, ReadsClearAmounts) {
  struct Case {
    std::string text;
    // Whole thousandths keep the comparison exact: 12.50 is 12500. The largest amount read here is
    // 999999999999.999; one thousandth more is left unread.
    std::optional<int64_t> thousandths;  // nothing: left unread
    // Empty for a bare number such as "12.50"; in rows that are left unread it is not compared.
    std::string currency = "";
  } cases[] = {
      {"1.234,56 EUR", 1234560, "EUR"},
      {"€ 82,62", 82620, "EUR"},
      {"$12.50", 12500, "USD"},
      {"£1,842.00", 1842000, "GBP"},
      {"¥1,320", 1320000, "JPY"},
      {"  12.50 EUR\n", 12500, "EUR"},
      {"EUR 12.50", 12500, "EUR"},
      {"12,50€", 12500, "EUR"},
      {"-12,50 €", -12500, "EUR"},
      {"€-5", -5000, "EUR"},
      {"\u22123.20 USD", -3200, "USD"},
      {"1 234,56 €", 1234560, "EUR"},
      {"1\u202f234,56 €", 1234560, "EUR"},
      {"CHF 1'234.50", 1234500, "CHF"},
      {"1.234.567,89 EUR", 1234567890, "EUR"},
      {"1,234,567.89 USD", 1234567890, "USD"},
      {"1.320 EUR", 1320000, "EUR"},
      {"12 EUR", 12000, "EUR"},
      {"12.5 EUR", 12500, "EUR"},
      {"1234.567 EUR", 1234567, "EUR"},
      {"0,125 EUR", 125, "EUR"},
      {"1.250 KWD", 1250, "KWD"},
      {"12.50 Euro", 12500, "EUR"},
      {"3 euros", 3000, "EUR"},
      {"US$ 12", 12000, "USD"},
      {"R$ 10,00", 10000, "BRL"},
      {"CA$5", 5000, "CAD"},
      {"25 zł", 25000, "PLN"},
      {"12.50", 12500, ""},  // a number without a currency
      {"999999999999.999 EUR", 999999999999999, "EUR"},

      {"", std::nullopt},
      {"EUR", std::nullopt},
      {"about 12 EUR", std::nullopt},
      {"12.50 EUR + 3 EUR", std::nullopt},
      {"12.50 EUR incl. VAT", std::nullopt},
      {"12,50 kr", std::nullopt},
      {"12.50 eur", std::nullopt},
      {"EUR 12 USD", std::nullopt},
      {"€12 $3", std::nullopt},
      {"1,2345 EUR", std::nullopt},
      {"1.23.45 EUR", std::nullopt},
      {"1,23,456.00 INR", std::nullopt},
      {"1.234,56,78 EUR", std::nullopt},
      {"12..50 EUR", std::nullopt},
      {".50 EUR", std::nullopt},
      {"12. EUR", std::nullopt},
      {"12 50 EUR", std::nullopt},
      {"1e3 EUR", std::nullopt},
      {"(12.50) EUR", std::nullopt},
      {"1000000000000 EUR", std::nullopt},
      {"12.50 EURO2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Amount> amount = ReadAmount(c.text);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(amount.has_value(), c.thousandths.has_value());
    if (!amount) continue;
    EXPECT_EQ(amount->thousandths, *c.thousandths);
    EXPECT_EQ(amount->code(), c.currency);
    // hasCurrency must agree with the code, so a bare number reports none.
    EXPECT_EQ(amount->hasCurrency(), !c.currency.empty());
  }
}

}  // namespace
}  // namespace tessaly::processor
