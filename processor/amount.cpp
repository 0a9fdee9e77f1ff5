#include "processor/amount.h"

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace tessaly::processor {
namespace {

// Currency signs and words, each naming one currency.
struct Sign {
  std::string_view text;
  const char* code;
};
constexpr Sign kSigns[] = {
    {"US$", "USD"},  {"CA$", "CAD"},   {"AU$", "AUD"},   {"NZ$", "NZD"},   {"HK$", "HKD"},
    {"MX$", "MXN"},  {"CN¥", "CNY"},   {"C$", "CAD"},    {"A$", "AUD"},    {"S$", "SGD"},
    {"R$", "BRL"},   {"€", "EUR"},     {"$", "USD"},     {"£", "GBP"},     {"¥", "JPY"},
    {"￥", "JPY"},   {"円", "JPY"},    {"元", "CNY"},    {"₹", "INR"},     {"₩", "KRW"},
    {"₽", "RUB"},  {"₺", "TRY"},     {"₪", "ILS"},     {"₴", "UAH"},     {"₫", "VND"},
    {"฿", "THB"},    {"₱", "PHP"},     {"zł", "PLN"},    {"Kč", "CZK"},    {"Ft", "HUF"},
    {"Fr.", "CHF"},  {"euros", "EUR"}, {"Euros", "EUR"}, {"EUROS", "EUR"}, {"euro", "EUR"},
    {"Euro", "EUR"}, {"EURO", "EUR"},
};

// Currencies whose minor unit is a thousandth.
constexpr std::string_view kThousandths[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLetter(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }

// The length of the white-space character at `pos`, or 0.
size_t WhiteSpaceAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const DecodedRune r = DecodeRune(text, pos);
  return r.rune >= 0 && u_isUWhiteSpace(r.rune) ? r.size : 0;
}

void TrimFront(std::string_view& text) {
  while (size_t n = WhiteSpaceAt(text, 0)) text.remove_prefix(n);
}

void TrimBack(std::string_view& text) {
  for (;;) {
    size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    --start;
    const size_t n = WhiteSpaceAt(text, start);
    if (n == 0 || start + n != text.size()) return;
    text.remove_suffix(n);
  }
}

// Takes a sign ('-' or U+2212) from the front of `text`.
bool TakeMinus(std::string_view& text) {
  for (std::string_view minus : {"-", "\u2212"}) {
    if (text.starts_with(minus)) {
      text.remove_prefix(minus.size());
      return true;
    }
  }
  return false;
}

// Takes a currency from the front (`front`) or the back of `text`: a sign,
// or three capital letters not joined to another letter.
bool TakeCurrency(std::string_view& text, bool front, std::array<char, 3>& code) {
  auto set = [&code](std::string_view c) { code = {c[0], c[1], c[2]}; };
  for (const Sign& sign : kSigns) {
    const bool here = front ? text.starts_with(sign.text) : text.ends_with(sign.text);
    if (!here) continue;
    const size_t rest = text.size() - sign.text.size();
    const char next = rest == 0 ? ' ' : front ? text[sign.text.size()] : text[rest - 1];
    if (IsAsciiLetter(sign.text.back()) && IsAsciiLetter(next)) continue;
    set(sign.code);
    front ? text.remove_prefix(sign.text.size()) : text.remove_suffix(sign.text.size());
    return true;
  }
  if (text.size() < 3) return false;
  const std::string_view letters = front ? text.substr(0, 3) : text.substr(text.size() - 3);
  if (!IsUpper(letters[0]) || !IsUpper(letters[1]) || !IsUpper(letters[2])) return false;
  const char next = text.size() == 3 ? ' ' : front ? text[3] : text[text.size() - 4];
  if (IsAsciiLetter(next)) return false;
  set(letters);
  front ? text.remove_prefix(3) : text.remove_suffix(3);
  return true;
}

// A separator in a number: '.', ',', or a grouping character (a space of
// any kind or an apostrophe) as ' '; its length, 0 when there is none.
size_t SeparatorAt(std::string_view text, size_t pos, char& kind) {
  if (text[pos] == '.' || text[pos] == ',') {
    kind = text[pos];
    return 1;
  }
  if (text[pos] == '\'') {
    kind = ' ';
    return 1;
  }
  if (constexpr std::string_view kApostrophe = "\u2019";
      text.substr(pos).starts_with(kApostrophe)) {
    kind = ' ';
    return kApostrophe.size();
  }
  kind = ' ';
  return WhiteSpaceAt(text, pos);
}

// The number `text` holds, in thousandths.
std::optional<int64_t> ReadNumber(std::string_view text, bool thousandthsCurrency) {
  std::vector<std::string_view> groups;  // runs of digits
  std::vector<char> seps;                // the separator after each group but the last
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    groups.push_back(text.substr(start, pos - start));
    if (pos == text.size()) break;
    char kind;
    const size_t n = SeparatorAt(text, pos, kind);
    if (n == 0 || pos + n == text.size()) return std::nullopt;
    seps.push_back(kind);
    pos += n;
  }
  if (groups.empty()) return std::nullopt;

  // Which separator, if any, is the decimal point.
  size_t decimal = seps.size();  // none
  if (!seps.empty() && seps.back() != ' ') {
    const char last = seps.back();
    const char other = last == '.' ? ',' : '.';
    size_t lastCount = 0, otherCount = 0;
    for (char s : seps) lastCount += s == last, otherCount += s == other;
    const size_t decimals = groups.back().size();
    if (otherCount > 0) {
      decimal = seps.size() - 1;
    } else if (lastCount == 1) {
      // "1,320" and "1.320" group thousands; "0,125", "1234.567" and, for a
      // currency with thousandths, "1.250" do not.
      const bool grouping = decimals == 3 && seps.size() == 1 && groups[0].size() <= 3 &&
                            groups[0] != "0" && !thousandthsCurrency;
      if (!grouping) decimal = seps.size() - 1;
    }
  }
  // The separators before the decimal point group thousands, all alike.
  const size_t integerGroups = decimal == seps.size() ? groups.size() : decimal + 1;
  for (size_t i = 0; i + 1 < integerGroups; ++i) {
    if (seps[i] != seps[0] || (decimal < seps.size() && seps[i] == seps[decimal])) {
      return std::nullopt;
    }
    if (groups[i + 1].size() != 3 || (i == 0 && groups[0].size() > 3)) return std::nullopt;
  }
  std::string digits;
  for (size_t i = 0; i < integerGroups; ++i) digits += groups[i];
  if (digits.size() > 12) return std::nullopt;
  std::string fraction = decimal < seps.size() ? std::string(groups.back()) : "";
  if (fraction.size() > 3) return std::nullopt;
  fraction.resize(3, '0');
  int64_t value = 0;
  for (char c : digits + fraction) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::optional<Amount> ReadAmount(std::string_view text) {
  TrimFront(text);
  TrimBack(text);
  Amount amount;
  bool negative = TakeMinus(text);
  bool named = TakeCurrency(text, true, amount.currency);
  TrimFront(text);
  if (!negative) negative = TakeMinus(text);
  if (!named) {
    named = TakeCurrency(text, false, amount.currency);
    TrimBack(text);
  }
  bool thousandths = false;
  for (std::string_view code : kThousandths) thousandths = thousandths || amount.code() == code;
  const std::optional<int64_t> value = ReadNumber(text, thousandths);
  if (!value) return std::nullopt;
  amount.thousandths = negative ? -*value : *value;
  return amount;
}

}  // namespace tessaly::processor
