// An amount of money, read from the free text that the analysis gave as a
// document's amount.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaly::processor {

struct Amount {
  int64_t thousandths = 0;            // negative for a credit or refund
  std::array<char, 3> currency = {};  // ISO 4217 code; all zero when the text names none

  bool hasCurrency() const { return currency[0] != '\0'; }
  std::string_view code() const { return {currency.data(), hasCurrency() ? 3u : 0u}; }
};

// The amount `text` states, when it is clear: one number, a sign before it
// or its currency, and at most one currency before or after it, with white
// space around either allowed and nothing else. The currency is a code of
// three capital letters, "Euro" or "euros", or a sign: € EUR, $ USD, £ GBP,
// ¥ JPY, and the like (US$, CA$, A$, R$, CN¥, ₹, ₩, zł, Kč, ...); "kr" and
// other signs that name several currencies are not clear. In the number,
// the last '.' or ',' is the decimal point when the other one comes before
// it, or when it comes once; but a lone separator with three digits after it
// and one to three before it separates thousands (1,320 and 1.320 are 1320;
// 0,125 is not, nor 1.250 of a currency with thousandths such as KWD).
// Thousands are grouped by threes, with '.', ',', spaces or apostrophes.
// At most three decimals and twelve digits before them. Nothing when the
// text is anything else.
std::optional<Amount> ReadAmount(std::string_view text);

}  // namespace tessaly::processor
