/*
 * Finds the sum a document asks for and returns it with a currency code where one can be told.
 * Each folded line is scored by the label it carries; the strongest label that has an amount on
 * its line or just below wins, and the later line wins a tie. The currency is then sought in ever
 * wider circles: the amount's line, the label's line, the whole document, and last the language.
 * All matching is on folded text, so the word tables must be in lower case and without accents.
 */
#include "processor/builtin/total.h"

#include <map>
#include <optional>
#include <regex>
#include <span>

namespace tessaly::processor::builtin {
namespace {

// Labels of the total, folded, by strength: the sum to pay above a plain
// "total".
struct Label {
  std::string_view words;
  // 1 to 3 in the table below; 0 is kept for a line without a usable label.
  int strength;
};
// Words match whole, so a German compound needs its own entry: "gesamtbetrag" is found by neither
// "gesamt" nor "betrag". The order does not matter, as LabelStrength takes the highest match.
constexpr Label kLabels[] = {
    {"amount due", 3},    {"total due", 3},       {"balance due", 3},      {"amount payable", 3},
    {"total payable", 3}, {"grand total", 3},     {"total to pay", 3},     {"please pay", 3},
    {"invoice total", 3}, {"total amount", 3},    {"rechnungsbetrag", 3},  {"gesamtbetrag", 3},
    {"endbetrag", 3},     {"zahlbetrag", 3},      {"zu zahlen", 3},        {"zu zahlender", 3},
    {"bruttobetrag", 3},  {"gesamtsumme", 3},     {"total ttc", 3},        {"montant ttc", 3},
    {"net a payer", 3},   {"montant a payer", 3}, {"montant a regler", 3}, {"reste a payer", 3},
    {"montant total", 3}, {"total a payer", 3},   {"summe brutto", 3},     {"gesamt brutto", 3},
    {"total", 2},         {"summe", 2},           {"gesamt", 2},           {"montant", 1},
    {"amount", 1},        {"betrag", 1},          {"a payer", 2},
};

// Words that make a line something else than the total.
constexpr std::string_view kNotTotal[] = {"subtotal",
                                          "sub-total",
                                          "sub total",
                                          "zwischensumme",
                                          "sous-total",
                                          "sous total",
                                          "total ht",
                                          "montant ht",
                                          "net amount",
                                          "nettobetrag",
                                          "summe netto",
                                          "netto",
                                          "previous",
                                          "vorheriger",
                                          "vormonat",
                                          "precedent",
                                          "ancien solde",
                                          "opening",
                                          "brought forward",
                                          "ubertrag",
                                          "report",
                                          "paid",
                                          "bezahlt",
                                          "gegeben",
                                          "ruckgeld",
                                          "change",
                                          "rendu",
                                          "cash",
                                          "bar",
                                          "especes",
                                          "tendered",
                                          "deposit",
                                          "anzahlung",
                                          "acompte",
                                          "discount",
                                          "rabatt",
                                          "remise",
                                          "abschlag bereits",
                                          "bereits gezahlt",
                                          "deja paye",
                                          "already paid",
                                          "excl",
                                          "exkl",
                                          "hors taxe",
                                          "items",
                                          "artikel",
                                          "articles",
                                          "pages",
                                          "seite",
                                          "page"};

// Tax words: the line is the tax unless it says the total includes it.
constexpr std::string_view kTaxWords[] = {
    "vat", "tax", "mwst", "ust", "tva", "mehrwertsteuer", "umsatzsteuer", "taxe"};
constexpr std::string_view kIncludesTax[] = {"incl",   "inkl",   "including", "ttc",
                                             "brutto", "inclus", "einschl"};

struct Currency {
  std::string_view sign;  // as written, folded where letters
  std::string_view code;
};
// The order decides when a line names several currencies: "chf 20.00 / € 21.00" gives EUR, as the
// euro sign stands first here.
constexpr Currency kCurrencies[] = {
    {"€", "EUR"},   {"eur", "EUR"}, {"euro", "EUR"}, {"euros", "EUR"}, {"$", "USD"},
    {"usd", "USD"}, {"£", "GBP"},   {"gbp", "GBP"},  {"chf", "CHF"},   {"fr.", "CHF"},
};

// Money as printed: digits with thousands grouped, and two decimals.
const std::regex& MoneyPattern() {
  // Three forms: "1.234,56" (or grouped by spaces or apostrophes), "1,234.56", and plain "84,20".
  // The first group takes the character before the amount, so that a match cannot begin inside a
  // longer number; the amount itself is the second group. The lookahead refuses "12.345", which
  // has three digits after the point.
  static const std::regex pattern(
      R"((^|[^0-9.,])(-?\d{1,3}(?:[.' ]\d{3})+[.,]\d{2}|-?\d{1,3}(?:,\d{3})+\.\d{2}|-?\d+[.,]\d{2})(?![0-9]))");
  return pattern;
}

// The last amount on a folded line, as written there.
std::optional<std::string> LastMoney(const std::string& folded) {
  std::optional<std::string> last;
  for (auto it = std::sregex_iterator(folded.begin(), folded.end(), MoneyPattern());
       it != std::sregex_iterator(); ++it) {
    // Each match replaces the one before, so "total 2 x 10,00 20,00" gives "20,00", the sum at the
    // end of the row.
    last = (*it)[2].str();
  }
  return last;
}

bool HasAny(std::string_view folded, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (HasWord(folded, word)) return true;
  }
  return false;
}

// The currency a folded line names, empty when none.
std::string_view CurrencyOn(std::string_view folded) {
  for (const Currency& c : kCurrencies) {
    // The bytes of "€" and "£" count as word bytes in HasWord, which would miss "84,20€" because a
    // digit stands before the sign. Signs are therefore sought anywhere, while letter codes must
    // stand as words.
    const bool sign = static_cast<unsigned char>(c.sign.front()) >= 0x80 || c.sign == "$";
    if (sign ? folded.find(c.sign) != std::string_view::npos : HasWord(folded, c.sign)) {
      return c.code;
    }
  }
  return {};
}

// How strongly a folded line names the total: 0 when it does not.
int LabelStrength(std::string_view folded) {
  int strength = 0;
  for (const Label& label : kLabels) {
    // "total amount" matches "amount" (1), "total" (2) and the whole phrase (3), and scores 3.
    if (label.strength > strength && HasWord(folded, label.words)) strength = label.strength;
  }
  // One excluding word overrules even the strongest label: "total ht 70,59" scores 2 for "total"
  // and still ends at 0.
  if (strength == 0 || HasAny(folded, kNotTotal)) return 0;
  // "total tva 13,44" is dropped as the tax, while "total incl. vat 84.20" keeps its 2.
  if (HasAny(folded, kTaxWords) && !HasAny(folded, kIncludesTax)) return 0;
  return strength;
}

std::string Trimmed(std::string money) {
  std::string out;
  for (char c : money) {
    // Points and commas stay, since either may be the decimal mark: "1 234,56" becomes "1234,56",
    // but "1.234,56" is unchanged.
    if (c != ' ' && c != '\'') out += c;
  }
  return out;
}

}  // namespace

std::string ReadTotal(const std::vector<TextLine>& lines, Language language) {
  int best = 0;
  std::string amount;
  std::string_view currency;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int strength = LabelStrength(lines[i].folded);
    // Equal strength passes, so a later total replaces an earlier one. After "gesamtbetrag 84,20"
    // (3), a "summe 10,00" (2) is skipped.
    if (strength == 0 || strength < best) continue;
    // The amount on the label's line, else alone on one of the next two.
    std::optional<std::string> money;
    size_t on = i;
    // Only what follows the label counts: "Total 3 items" has no amount before it.
    money = LastMoney(lines[i].folded);
    for (size_t next = i + 1; !money && next < lines.size() && next <= i + 2; ++next) {
      // Another label or an excluded line ends the search, so that its amount is not taken for
      // this label's.
      if (LabelStrength(lines[next].folded) > 0 || HasAny(lines[next].folded, kNotTotal)) break;
      money = LastMoney(lines[next].folded);
      on = next;
    }
    // A label without an amount leaves best alone, so a weaker label that has one can still win.
    if (!money) continue;
    best = strength;
    amount = Trimmed(*money);
    // Set together with the amount, even to empty, so that no currency is left over from a weaker
    // label. For "total eur" with "84,20" below it, the label's line supplies EUR.
    currency = CurrencyOn(lines[on].folded);
    if (currency.empty() && on != i) currency = CurrencyOn(lines[i].folded);
  }
  if (amount.empty()) return "";
  if (currency.empty()) {
    std::map<std::string_view, int> named;
    for (const TextLine& line : lines) {
      // Counts lines, not mentions: a line adds one for the single code CurrencyOn returns.
      if (std::string_view code = CurrencyOn(line.folded); !code.empty()) ++named[code];
    }
    int most = 0;
    for (const auto& [code, count] : named) {
      // The map is ordered by code and only a higher count replaces, so a tie between CHF and EUR
      // goes to CHF.
      if (count > most) most = count, currency = code;
    }
  }
  // German and French text falls back to euros; English text gives no such hint, and its amount is
  // returned bare.
  if (currency.empty() && language != Language::kEnglish) currency = "EUR";
  if (currency.empty()) return amount;
  return amount + " " + std::string(currency);
}

}  // namespace tessaly::processor::builtin
