#include "processor/builtin/issuer.h"

#include <algorithm>
#include <iterator>
#include <regex>

#include "common/fold.h"

namespace tessaly::processor::builtin {
namespace {

// Lines at the top and the bottom that a letterhead and a footer hold.
constexpr size_t kHeadLines = 12;
constexpr size_t kFootLines = 8;

// Legal forms as written, at the end of a company's name.
const std::regex& LegalForm() {
  static const std::regex pattern(
      R"((?:^|\s)(GmbH(?:\s*&\s*Co\.?\s*KG(?:aA)?)?|gGmbH|mbH|AG(?:\s*&\s*Co\.?\s*KG)?|KGaA|KG|OHG|UG(?:\s*\(haftungsbeschr(?:ä|ae)nkt\))?|SE|e\.\s?K\.|e\.\s?V\.|S\.?A\.?R\.?L\.?|SARL|SAS|SASU|EURL|SNC|S\.A\.|SA|Ltd\.?|Limited|LLC|LLP|L\.L\.C\.|Inc\.?|PLC|plc|Corp\.?|Corporation|Co\.\s*Ltd\.?|N\.V\.|B\.V\.|GbR|PartG|S\.?p\.?A\.)(?=$|[\s,;·|•()/\-]))");
  return pattern;
}

// Separators after which a letterhead line goes on with the address.
constexpr std::string_view kSeparators[] = {" · ", " | ", " • ", " - ", " – ", ", ",
                                            " : ", ": ",  "·",   "|",   "•",   "\t"};

// Words of a footer's bank details: a company named after them is the bank.
constexpr std::string_view kBankWords[] = {"iban",           "bic",   "swift",  "sort code", "bank",
                                           "bankverbindung", "konto", "banque", "rib"};

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '-')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == ',' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool HasDigit(std::string_view text) { return text.find_first_of("0123456789") != text.npos; }

// Lines that belong to the recipient or the body rather than the letterhead.
bool IsAddressee(std::string_view folded) {
  for (std::string_view word :
       {"to:", "an:", "a :", "bill to", "rechnungsempfanger", "kunde", "customer", "client",
        "destinataire", "herrn", "frau", "mr", "mrs", "ms", "m.", "mme", "madame", "monsieur"}) {
    if (folded.starts_with(word) && (folded.size() == word.size() || folded[word.size()] == ' ' ||
                                     word.back() == ':' || word.back() == '.')) {
      return true;
    }
  }
  return false;
}

// Whether a line reads as a name: mostly letters, no digits, not a salutation
// or a heading word.
bool ReadsAsName(const TextLine& line) {
  const std::string_view text = TrimSpace(line.text);
  if (text.size() < 3 || text.size() > 60 || HasDigit(text)) return false;
  int letters = 0;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80)
      ++letters;
  }
  if (letters * 10 < static_cast<int>(text.size()) * 7) return false;
  for (std::string_view word :
       {"invoice",     "rechnung",     "facture", "receipt",  "quittung", "kassenbon", "ticket",
        "dear",        "sehr geehrte", "madame",  "monsieur", "page",     "seite",     "statement",
        "kontoauszug", "releve",       "betreff", "subject",  "objet",    "date",      "datum"}) {
    if (line.folded.starts_with(word)) return false;
  }
  return !IsAddressee(line.folded);
}

// A line up to its first separator.
std::string_view FirstPart(std::string_view line) {
  size_t end = line.size();
  for (std::string_view separator : kSeparators) end = std::min(end, line.find(separator));
  return line.substr(0, end);
}

bool NamesBank(std::string_view folded) {
  return std::any_of(std::begin(kBankWords), std::end(kBankWords),
                     [&](std::string_view word) { return HasWord(folded, word); });
}

// The part of a line that may name the issuer: a line of bank details names
// it only before its first separator ("Stadtwerke GmbH · Commerzbank AG · IBAN").
std::string_view IssuerPart(std::string_view text, std::string_view folded) {
  return NamesBank(folded) ? FirstPart(text) : text;
}

// The longest known vendor named in lines [from, to), empty when none.
const KnownVendor* KnownIn(const std::vector<TextLine>& lines, size_t from, size_t to,
                           const std::vector<KnownVendor>& known) {
  const KnownVendor* best = nullptr;
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    const std::string folded =
        NamesBank(lines[i].folded) ? FoldText(FirstPart(lines[i].text)) : lines[i].folded;
    for (const KnownVendor& vendor : known) {
      if (vendor.folded.size() < 3) continue;
      if (best && vendor.folded.size() <= best->folded.size()) continue;
      if (HasWord(folded, vendor.folded)) best = &vendor;
    }
  }
  return best;
}

}  // namespace

std::string CompanyNameIn(std::string_view line) {
  const std::string text(line);
  std::smatch match;
  if (!std::regex_search(text, match, LegalForm())) return "";
  const size_t formEnd = match.position(1) + match.length(1);
  std::string_view name = std::string_view(text).substr(0, formEnd);
  // The name begins after the last separator before its legal form.
  size_t start = 0;
  for (std::string_view separator : kSeparators) {
    const size_t at = name.rfind(separator, match.position(1));
    if (at != std::string_view::npos && at + separator.size() > start) {
      start = at + separator.size();
    }
  }
  name = TrimSpace(name.substr(start));
  for (std::string_view lead : {"From:", "Von:", "De :", "De:"}) {
    if (name.starts_with(lead)) name = TrimSpace(name.substr(lead.size()));
  }
  // A legal form alone, or one after a street or number, is no name.
  if (name.size() <= static_cast<size_t>(match.length(1)) + 1) return "";
  return std::string(name);
}

std::string ReadIssuer(const std::vector<TextLine>& lines, const std::vector<KnownVendor>& known) {
  const size_t head = std::min(lines.size(), kHeadLines);
  if (const KnownVendor* vendor = KnownIn(lines, 0, head, known)) return vendor->name;
  for (size_t i = 0; i < head; ++i) {
    if (IsAddressee(lines[i].folded)) continue;
    const std::string name = CompanyNameIn(IssuerPart(lines[i].text, lines[i].folded));
    if (!name.empty()) return name;
  }
  // In the footer, a line of bank details names the issuer only first.
  const size_t foot = lines.size() > kFootLines ? lines.size() - kFootLines : head;
  for (size_t i = std::max(foot, head); i < lines.size(); ++i) {
    const std::string name = CompanyNameIn(IssuerPart(lines[i].text, lines[i].folded));
    if (!name.empty()) return name;
  }
  if (const KnownVendor* vendor = KnownIn(lines, head, lines.size(), known)) return vendor->name;
  for (size_t i = 0; i < std::min<size_t>(head, 4); ++i) {
    if (ReadsAsName(lines[i])) return std::string(TrimSpace(lines[i].text));
  }
  return "";
}

}  // namespace tessaly::processor::builtin
