// Finding documents in the catalogue: search terms matched once folded
// (processor/term_match.h), filters, sorting and paging, the totals of the
// matching expenses per currency and the number of matches per category, per
// tag and per vendor.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processor/amount.h"
#include "processor/document.h"
#include "processor/document_date.h"
#include "processor/document_json.h"
#include "processor/folded_fields.h"
#include "processor/search_terms.h"
#include "processor/tags.h"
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
  FoldedFields folded;  // FoldedFields::Of(doc)
  // The TagKey of each tag, in the document's order.
  std::vector<std::string> tagKeys;
  // The vendor's words (VendorWords), each with a space before and after.
  std::string vendorWords;
};

// The words of a vendor as the vendor filter compares them: the folded text
// cut at ASCII white space and punctuation ("Joe's Café-Bar" gives joe, s,
// cafe and bar), in order.
std::vector<std::string> VendorWords(std::string_view vendor);

enum class FindOrder { kDate, kProcessed, kAmount, kRelevance };

struct FindRequest {
  // Every term not excluded must occur, and no excluded one, each in the
  // folding of one of the searched fields.
  std::vector<SearchTerm> terms;
  std::optional<std::string> category;  // the category exactly
  // Each of the VendorWords of `vendor` must be one of the vendor's.
  std::optional<std::string> vendor;
  std::optional<std::string> vendorIs;  // the vendor exactly
  // A vendor whose words, from one of them on, begin with the VendorWords
  // of `vendorPrefix` (the last of them as the beginning of a word unless
  // the prefix ends after it): what a suggestion for a typed vendor needs.
  std::optional<std::string> vendorPrefix;
  // Each of `tags` must be a tag of the document, and none of `notTags`,
  // compared by TagKey.
  std::vector<std::string> tags, notTags;
  std::optional<bool> expense;
  bool analysisFailed = false;  // only documents whose analysis failed (AnalysisFailed)
  // The document date from and to, both included; a document without a
  // readable date matches neither.
  std::optional<std::chrono::sys_days> from, to;
  FindOrder sort = FindOrder::kDate;
  bool ascending = false;
  size_t offset = 0;
  size_t limit = 50;
  size_t mostVendors = 100;
  // Whether the answer is no longer wanted (its client has gone), asked now
  // and then on the thread that asks for the finding; the scan then stops.
  std::function<bool()> abandoned;
};

// One document of a page.
struct FoundDocument {
  DocumentRef doc;
  // About 200 bytes of the full text around the earliest occurrence of a
  // term (from the beginning when none occurs there), cut between
  // characters, white space runs one space, "…" where text was cut off.
  std::string snippet;
  std::optional<std::chrono::year_month_day> date;  // the document date as read
  // The snippet is taken from the note: a term occurs there and none in the
  // full text.
  bool snippetFromNote = false;
  std::string currency;  // the ISO 4217 code of the amount as read; empty when none
  // Its JSON form, when the catalogue found it (Catalogue::Find).
  std::shared_ptr<const DocumentJson> json;
};

// How many matches carry a vendor, written exactly so.
struct VendorCount {
  std::string vendor;
  size_t count = 0;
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
  // The matches per tag and per vendor (documents without one are not
  // counted), the most frequent first, ties by tag key and by vendor; at
  // most FindRequest::mostVendors vendors.
  std::vector<TagCount> tags;
  std::vector<VendorCount> vendors;
};

// One finding: every document of the catalogue goes through Consider once,
// then Finish gives the result. Each Finder is used by one thread, under the
// catalogue's lock: it keeps pointers to what it is given until Finish
// returns. A scan cut into parts has a Finder of the same request for each
// part, and the first takes in each of the others, in the order of their
// parts, before Finish: the result is the same as one Finder's over the
// documents in that order.
class Finder {
 public:
  explicit Finder(const FindRequest& request);
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;
  Finder(Finder&&) = default;

  void Consider(const DocumentRef& doc, const FindFacts& facts);
  // Takes in what `later`, a Finder of the same request, has considered:
  // documents that come after those this one has.
  void Absorb(Finder&& later);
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
  const std::vector<std::string> vendorWords;        // " word ", each
  const std::optional<std::string> vendorPrefix;     // " word word", compared as vendorWords
  const std::vector<std::string> tags, notTags;      // TagKeys
  const int32_t from, to;                            // days, INT32_MIN and INT32_MAX for none

  std::vector<Match> matches;
  std::unordered_map<std::string_view, size_t> categories;
  std::unordered_map<std::string_view, size_t> vendors;
  TagCounter tagCounts;
  struct Sum {
    int64_t thousandths = 0;
    size_t count = 0;
  };
  std::unordered_map<std::string_view, Sum> totals;  // by currency code
  size_t expenses = 0, unreadable = 0;
};

}  // namespace tessaly::processor
