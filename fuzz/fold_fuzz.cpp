// Folding for matching, and the readers of what a client or the analysis
// writes that /find relies on: search terms, document dates and amounts.
// Properties: folded text is valid UTF-8 and folds to itself; text cut
// before an ASCII character folds to the folded whole once the spaces where
// the pieces meet are made one; each byte's origin is the start of a
// character, never before the one of the byte before; search terms are
// never empty, a date read is a valid date of a four-digit year, and an
// amount has at most twelve digits before its three decimals.
//
// Input: one byte choosing where to cut, then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fold.h"
#include "common/text.h"
#include "fuzz/support/check.h"
#include "processor/amount.h"
#include "processor/document_date.h"
#include "processor/search_terms.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

std::string OneSpaceRuns(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<uint32_t> origins;
  const std::string folded = FoldText(text, origins);
  Check(folded == FoldText(text));
  Check(IsValidUtf8(folded));
  Check(FoldText(folded) == folded);
  Check(origins.size() == folded.size());
  std::vector<bool> starts(text.size(), false);  // where a character, or a bad byte, begins
  for (size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).size) starts[pos] = true;
  for (size_t i = 0; i < origins.size(); ++i) {
    Check(origins[i] < text.size() && starts[origins[i]]);
    Check(i == 0 || origins[i] >= origins[i - 1]);
  }

  // Cut before the first ASCII character from a place the first byte picks.
  size_t cut = text.empty() ? 0 : data[0] % text.size();
  while (cut < text.size() && static_cast<unsigned char>(text[cut]) >= 0x80) ++cut;
  Check(OneSpaceRuns(FoldText(text.substr(0, cut)) + FoldText(text.substr(cut))) == folded);

  for (const processor::SearchTerm& term : processor::ParseSearchTerms(text)) {
    Check(!term.text.empty());
  }
  using processor::DateOrder;
  const auto dayFirst = processor::ReadDocumentDate(text, DateOrder::kDayMonthYear);
  if (dayFirst) {
    Check(dayFirst->ok() && static_cast<int>(dayFirst->year()) >= 1000 &&
          static_cast<int>(dayFirst->year()) <= 9999);
  }
  // A date read without an order for swapping day and month is read so in
  // every order; the orders differ only where day and month can swap.
  const auto monthFirst = processor::ReadDocumentDate(text, DateOrder::kMonthDayYear);
  if (const auto neither = processor::ReadDocumentDate(text, DateOrder::kYearMonthDay)) {
    Check(dayFirst == neither && monthFirst == neither);
  } else {
    Check(dayFirst.has_value() == monthFirst.has_value());
  }
  if (const auto amount = processor::ReadAmount(text)) {
    Check(amount->thousandths < 1'000'000'000'000'000 &&
          amount->thousandths > -1'000'000'000'000'000);
  }
  return 0;
}
