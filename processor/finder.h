// Finding documents in the catalogue: search terms matched once folded
// (processor/term_match.h), filters, sorting and paging, the totals of the
// matching expenses per currency and the number of matches per category.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processor/amount.h"
#include "processor/document.h"
#include "processor/document_date.h"
#include "processor/search_terms.h"
#include "processor/term_match.h"

namespace tessaly::processor {

// What finding keeps of one document beside it in the catalogue: made once,
// from the document alone, when the document enters the catalogue.
struct FindFacts {
  static constexpr int32_t kNoDate = INT32_MIN;

  // `order` reads dates whose day and month can swap.
  static FindFacts Of(const Document& doc, DateOrder order);

  // The document date as read (processor/document_date.h), in days since
  // 1970-01-01, or kNoDate.
  int32_t date = kNoDate;
  // The amount as read (processor/amount.h), when it was.
  bool hasAmount = false;
  std::array<char, 3> currency = {};
  int64_t thousandths = 0;
  std::string foldedWords;  // FoldedWords(doc)
};

enum class FindOrder { kDate, kProcessed, kAmount, kRelevance };

struct FindRequest {
  // Every term not excluded must occur, and no excluded one, each in the
  // folding of one of the searched fields.
  std::vector<SearchTerm> terms;
  std::optional<std::string> category;  // the category exactly
  std::optional<std::string> vendor;    // the whole vendor, compared folded
  std::optional<bool> expense;
  // The document date from and to, both included; a document without a
  // readable date matches neither.
  std::optional<std::chrono::sys_days> from, to;
  FindOrder sort = FindOrder::kDate;
  bool ascending = false;
  size_t offset = 0;
  size_t limit = 50;
};

// One document of a page.
struct FoundDocument {
  DocumentRef doc;
  // About 200 bytes of the full text around the earliest occurrence of a
  // term (from the beginning when none occurs there), cut between
  // characters, white space runs one space, "…" where text was cut off.
  std::string snippet;
  std::optional<std::chrono::year_month_day> date;  // the document date as read
};

struct CurrencyTotal {
  std::string currency;  // ISO 4217 code
  int64_t thousandths = 0;
  size_t count = 0;  // the expenses summed
};

struct FindResult {
  size_t count = 0;                 // the documents that match
  std::vector<FoundDocument> page;  // those from `offset`, at most `limit`
  size_t expenses = 0;              // the matching expenses
  // Their amounts summed per currency, by code; an expense whose amount
  // and currency cannot be read (or an empty amount) counts in `unreadable`.
  std::vector<CurrencyTotal> totals;
  size_t unreadable = 0;
  // The documents that match all but the category filter, per category, by
  // category.
  std::vector<std::pair<std::string, size_t>> categories;
};

// One finding: every document of the catalogue goes through Consider once,
// then Finish gives the result. Used by one thread, under the catalogue's
// lock: it keeps pointers to what it is given until Finish returns.
class Finder {
 public:
  explicit Finder(const FindRequest& request);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  void Consider(const DocumentRef& doc, const FindFacts& facts);
  FindResult Finish();

 private:
  struct Match {
    const DocumentRef* doc;
    const FindFacts* facts;
    int score;  // for FindOrder::kRelevance only
  };
  bool holdsTerms(const Document& doc, const FindFacts& facts) const;
  int score(const Document& doc, const FindFacts& facts) const;
  bool before(const Match& a, const Match& b) const;  // the order of the answer

  // Set once at construction.
  const FindRequest& request;
  const std::vector<FoldedTerm> included, excluded;  // longest first
  const std::optional<std::string> vendor;           // folded
  const int32_t from, to;                            // days, INT32_MIN and INT32_MAX for none

  std::vector<Match> matches;
  std::unordered_map<std::string_view, size_t> categories;
  struct Sum {
    int64_t thousandths = 0;
    size_t count = 0;
  };
  std::unordered_map<std::string_view, Sum> totals;  // by currency code
  size_t expenses = 0, unreadable = 0;
};

}  // namespace tessaly::processor
