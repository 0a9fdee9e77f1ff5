/*
 * Reads a date out of a short text. The text is folded and trimmed once, then tried as three
 * numbers and, if that gives nothing, as a day, a month's name and a year; both readers end in the
 * same calendar check, so an impossible date comes back as nullopt. A DateOrder matters only for a
 * numeric date with the year last that is valid both ways round. That order can be had from a
 * three-letter code or from a locale name.
 */
#include "processor/document_date.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "common/fold.h"

namespace tessaly::processor {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Month names and abbreviations, folded, in the languages the header lists.
// No name stands for two months.
struct MonthName {
  std::string_view name;
  unsigned month;
};
constexpr MonthName kMonthNames[] = {
    {"january", 1},    {"jan", 1},       {"januar", 1},     {"janner", 1},    {"janvier", 1},
    {"janv", 1},       {"enero", 1},     {"ene", 1},        {"gennaio", 1},   {"gen", 1},
    {"januari", 1},    {"janeiro", 1},   {"february", 2},   {"feb", 2},       {"februar", 2},
    {"fevrier", 2},    {"fevr", 2},      {"fev", 2},        {"febrero", 2},   {"febbraio", 2},
    {"februari", 2},   {"fevereiro", 2}, {"march", 3},      {"mar", 3},       {"marz", 3},
    {"mrz", 3},        {"mars", 3},      {"marzo", 3},      {"maart", 3},     {"mrt", 3},
    {"marco", 3},      {"april", 4},     {"apr", 4},        {"avril", 4},     {"avr", 4},
    {"abril", 4},      {"abr", 4},       {"aprile", 4},     {"may", 5},       {"mai", 5},
    {"mayo", 5},       {"maggio", 5},    {"mag", 5},        {"mei", 5},       {"maio", 5},
    {"june", 6},       {"jun", 6},       {"juni", 6},       {"juin", 6},      {"junio", 6},
    {"giugno", 6},     {"giu", 6},       {"junho", 6},      {"july", 7},      {"jul", 7},
    {"juli", 7},       {"juillet", 7},   {"juil", 7},       {"julio", 7},     {"luglio", 7},
    {"lug", 7},        {"julho", 7},     {"august", 8},     {"aug", 8},       {"aout", 8},
    {"agosto", 8},     {"ago", 8},       {"augustus", 8},   {"september", 9}, {"sep", 9},
    {"sept", 9},       {"septembre", 9}, {"septiembre", 9}, {"setiembre", 9}, {"settembre", 9},
    {"set", 9},        {"setembro", 9},  {"october", 10},   {"oct", 10},      {"oktober", 10},
    {"okt", 10},       {"octobre", 10},  {"octubre", 10},   {"ottobre", 10},  {"ott", 10},
    {"outubro", 10},   {"out", 10},      {"november", 11},  {"nov", 11},      {"novembre", 11},
    {"noviembre", 11}, {"novembro", 11}, {"december", 12},  {"dec", 12},      {"dezember", 12},
    {"dez", 12},       {"decembre", 12}, {"diciembre", 12}, {"dic", 12},      {"dicembre", 12},
    {"dezembro", 12},
};

// 0 means no such name, which ReadNamed relies on, as no month has that number. The match is
// exact, so the name must be folded already.
unsigned MonthOf(std::string_view name) {
  for (const MonthName& m : kMonthNames) {
    if (m.name == name) return m.month;
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters so that a multi-byte UTF-8 character stays within one word.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

// The year's range also turns away four digits with leading zeros, such as 0024; ok() turns away
// month 13 or 30 February.
std::optional<year_month_day> Valid(int y, unsigned m, unsigned d) {
  if (y < 1000 || y > 9999) return std::nullopt;
  const year_month_day date{year(y), month(m), day(d)};
  if (!date.ok()) return std::nullopt;
  return date;
}

// A run of digits at `pos`: its value and length (0 when there is none).
struct Number {
  int value = 0;
  size_t digits = 0;
};
// Moves pos past the digits it takes. Stopping at five keeps the value far from overflowing an
// int; five digits are returned as such, and the callers' own length checks refuse them, while a
// sixth sets the length to 0.
Number DigitsAt(std::string_view text, size_t& pos) {
  Number n;
  while (pos < text.size() && IsDigit(text[pos]) && n.digits < 5) {
    n.value = n.value * 10 + (text[pos] - '0');
    ++n.digits;
    ++pos;
  }
  if (pos < text.size() && IsDigit(text[pos])) n.digits = 0;  // too long to be part of a date
  return n;
}

// Whether what follows a date at `pos` may be left unread: nothing, or a
// time of day ("14:05", "14:05:09") after white space, or after 'T' for a
// date written year first (any RFC 3339 time).
bool TimeOrNothingAt(std::string_view text, size_t pos, bool yearFirst) {
  if (pos == text.size()) return true;
  // After 't' one digit is enough and the rest goes unread: "2024-03-05t14:05:09z" passes at the
  // 1.
  if (yearFirst && text[pos] == 't') return pos + 1 < text.size() && IsDigit(text[pos + 1]);
  if (text[pos] != ' ') return false;
  ++pos;
  size_t at = pos;
  const Number hours = DigitsAt(text, at);
  if (hours.digits == 0 || hours.digits > 2 || at == text.size() || text[at] != ':') return false;
  ++at;
  const Number minutes = DigitsAt(text, at);
  if (minutes.digits != 2) return false;
  if (at < text.size() && text[at] == ':') {
    ++at;
    if (DigitsAt(text, at).digits != 2) return false;
  }
  return at == text.size();
}

// The all-digit forms: three numbers between two equal separators.
std::optional<year_month_day> ReadNumeric(std::string_view text, DateOrder order) {
  size_t pos = 0;
  const Number first = DigitsAt(text, pos);
  if (first.digits == 0 || pos == text.size()) return std::nullopt;
  const char sep = text[pos];
  if (sep != '-' && sep != '/' && sep != '.') return std::nullopt;
  auto separator = [&] {
    if (pos == text.size() || text[pos] != sep) return false;
    ++pos;
    // Dotted dates may have a space after each dot, as in "5. 3. 2024".
    if (sep == '.' && pos < text.size() && text[pos] == ' ') ++pos;
    return true;
  };
  // Cannot fail here, since sep was taken from this very position; the call is for moving pos on.
  separator();
  const Number second = DigitsAt(text, pos);
  if (second.digits == 0 || second.digits > 2 || !separator()) return std::nullopt;
  const Number third = DigitsAt(text, pos);
  if (third.digits == 0) return std::nullopt;

  if (first.digits == 4 && third.digits <= 2) {
    if (!TimeOrNothingAt(text, pos, true)) return std::nullopt;
    return Valid(first.value, static_cast<unsigned>(second.value),
                 static_cast<unsigned>(third.value));
  }
  // A year at the end needs all four digits, so "05/03/24" is not read.
  if (first.digits > 2 || third.digits != 4 || !TimeOrNothingAt(text, pos, false)) {
    return std::nullopt;
  }
  const auto a = static_cast<unsigned>(first.value), b = static_cast<unsigned>(second.value);
  // Dots mean day first whatever the order asked for: "03.05.2024" is 3 May, and "05.13.2024" is
  // refused, not turned round.
  if (sep == '.') return Valid(third.value, b, a);
  const auto dayFirst = Valid(third.value, b, a), monthFirst = Valid(third.value, a, b);
  // "03/04/2024" is valid both ways, as 3 April or 4 March, so order decides; kYearMonthDay says
  // nothing about a year at the end, hence no date. "13/04/2024" can only be 13 April, and
  // "04/04/2024" is the same day either way, so neither needs order.
  if (dayFirst && monthFirst && *dayFirst != *monthFirst) {
    switch (order) {
      case DateOrder::kDayMonthYear:
        return dayFirst;
      case DateOrder::kMonthDayYear:
        return monthFirst;
      case DateOrder::kYearMonthDay:
        return std::nullopt;
    }
  }
  return dayFirst ? dayFirst : monthFirst;
}

// The forms with a month's name: the day, the month and the year as words
// between separators, in the order day-month-year or month-day-year.
std::optional<year_month_day> ReadNamed(std::string_view text) {
  struct Token {
    std::string_view text;
    bool digits;
  };
  std::vector<Token> tokens;
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == ' ' || c == ',' || c == '.' || c == '-' || c == '/') {
      ++pos;
      continue;
    }
    const bool digits = IsDigit(c);
    // Any other character ends the reading, so a time such as "14:05" after a named date is
    // refused because of its colon.
    if (!digits && !IsLetter(c)) return std::nullopt;
    const size_t start = pos;
    while (pos < text.size() && (digits ? IsDigit(text[pos]) : IsLetter(text[pos]))) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    // An ordinal ending is dropped only where it touches the number: "3rd march 2024" gives 3,
    // march and 2024, but "3 rd march 2024" keeps four words and fails the count below.
    const bool ordinal = !digits && !tokens.empty() && tokens.back().digits &&
                         tokens.back().text.end() == word.begin() &&
                         (word == "st" || word == "nd" || word == "rd" || word == "th" ||
                          word == "er" || word == "o");
    if (ordinal || word == "of" || word == "de" || word == "del") continue;
    tokens.push_back({word, digits});
  }
  if (tokens.size() != 3) return std::nullopt;
  const bool dayFirst = tokens[0].digits && !tokens[1].digits && tokens[2].digits;
  const bool monthFirst = !tokens[0].digits && tokens[1].digits && tokens[2].digits;
  if (!dayFirst && !monthFirst) return std::nullopt;
  const Token& dayToken = dayFirst ? tokens[0] : tokens[1];
  const unsigned m = MonthOf(dayFirst ? tokens[1].text : tokens[0].text);
  if (m == 0 || dayToken.text.size() > 2 || tokens[2].text.size() != 4) return std::nullopt;
  size_t pos = 0;
  const Number d = DigitsAt(dayToken.text, pos);
  pos = 0;
  const Number y = DigitsAt(tokens[2].text, pos);
  return Valid(y.value, m, static_cast<unsigned>(d.value));
}

}  // namespace

std::optional<DateOrder> ParseDateOrder(std::string_view text) {
  if (text == "dmy") return DateOrder::kDayMonthYear;
  if (text == "mdy") return DateOrder::kMonthDayYear;
  if (text == "ymd") return DateOrder::kYearMonthDay;
  return std::nullopt;
}

// "en_US.UTF-8" gives the territory "US", which is then looked up in kMonthFirstTerritories. A
// name without a territory, such as "C", falls to day first.
DateOrder DateOrderOfLocale(std::string_view name) {
  // language[_territory][.codeset][@modifier]
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return DateOrder::kDayMonthYear;
  std::string_view territory = name.substr(underscore + 1);
  territory = territory.substr(0, territory.find_first_of(".@"));
  for (std::string_view monthFirst : kMonthFirstTerritories) {
    if (territory == monthFirst) return DateOrder::kMonthDayYear;
  }
  return DateOrder::kDayMonthYear;
}

std::optional<year_month_day> ReadDocumentDate(std::string_view text, DateOrder order) {
  std::string folded = FoldText(text);
  const size_t begin = folded.find_first_not_of(' ');
  if (begin == std::string::npos) return std::nullopt;
  folded = folded.substr(begin, folded.find_last_not_of(' ') + 1 - begin);
  // A numeric date refused as ambiguous is not rescued by ReadNamed: it has no month's name, so
  // its three numbers fit neither of the shapes accepted there.
  if (auto date = ReadNumeric(folded, order)) return date;
  return ReadNamed(folded);
}

}  // namespace tessaly::processor
