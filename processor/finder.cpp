/*
 * Folds a request once into terms, words and keys, then tests the prepared facts of each document
 * against them. Consider drops a document at the first filter it fails and otherwise adds it to
 * the counters and the match list; Absorb adds in the same state of a later part; Finish sorts and
 * builds the answer. Matches and map keys point into the documents and facts given, so these must
 * stay in place until Finish has copied what it returns.
 */
#include "processor/finder.h"

#include <algorithm>
#include <utility>

#include "common/fold.h"
#include "processor/document_date.h"

namespace tessaly::processor {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

std::vector<FoldedTerm> Terms(const std::vector<SearchTerm>& terms, bool excluded) {
  std::vector<FoldedTerm> chosen;
  for (FoldedTerm& term : FoldTerms(terms)) {
    if (term.excluded == excluded) chosen.push_back(std::move(term));
  }
  // The longest first: they are the likeliest to rule a document out.
  std::stable_sort(chosen.begin(), chosen.end(), [](const FoldedTerm& a, const FoldedTerm& b) {
    return a.text.size() > b.text.size();
  });
  return chosen;
}

int32_t Days(const std::optional<sys_days>& day, int32_t none) {
  return day ? static_cast<int32_t>(day->time_since_epoch().count()) : none;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// UTF-8 continuation bytes have the form 10xxxxxx; a cut that stands before one is moved, to keep
// the character whole.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The snippet of FoundDocument: a window of `text` around `hit`, the
// offset of the earliest occurrence of a term.
std::string Snippet(std::string_view text, size_t hit) {
  constexpr size_t kBefore = 60, kLength = 200, kWordSlack = 24;
  hit = std::min(hit, text.size());
  // With a hit at 500 in a long ASCII text the window first starts at 440. A space at 450 moves
  // that to 451, and the end, 200 bytes on, is 651, or earlier at a space among the 24 bytes
  // before it.
  size_t start = hit > kBefore ? hit - kBefore : 0;
  while (start < hit && IsContinuation(text[start])) ++start;
  // A start right after white space already begins a word. The search stops at the hit, so the
  // start never moves past it; without a space in reach the window begins inside a word.
  if (start > 0 && !IsAsciiSpace(text[start - 1])) {
    // Begin with a word when one begins in the first few bytes.
    for (size_t i = start; i < std::min(hit, start + kWordSlack); ++i) {
      if (IsAsciiSpace(text[i])) {
        start = i + 1;
        break;
      }
    }
  }
  size_t end = std::min(text.size(), start + kLength);
  while (end > start && end < text.size() && IsContinuation(text[end])) --end;
  if (end < text.size() && !IsAsciiSpace(text[end])) {
    // End with a word when one ends in the last few bytes.
    for (size_t i = end; i > std::max(hit, end - std::min(end, kWordSlack)); --i) {
      if (IsAsciiSpace(text[i - 1])) {
        end = i - 1;
        break;
      }
    }
  }
  std::string window;
  for (size_t i = start; i < end; ++i) {
    if (!IsAsciiSpace(text[i])) {
      window += text[i];
    } else if (!window.empty() && window.back() != ' ') {
      window += ' ';
    }
  }
  if (!window.empty() && window.back() == ' ') window.pop_back();
  return (start > 0 ? "…" : "") + window + (end < text.size() ? "…" : "");
}

// The weight of an occurrence in each searched field, in the order of
// SearchedFields, and the most occurrences of a term counted in one field.
constexpr int kWeights[] = {4, 8, 4, 2, 1, 2};
// With the weights above, a term found three times in the vendor adds 3 * 8 = 24, and one found 40
// times in the full text adds only 5 * 1 = 5.
constexpr int kMostCounted = 5;

// Whether `a` comes before `b` by a key that goes down unless `ascending`:
// -1 when it does, 1 when `b` comes first, 0 for a tie.
template <class T>
int ByKey(const T& a, const T& b, bool ascending) {
  if (a == b) return 0;
  return (a < b) == ascending ? -1 : 1;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as parts of words, so no
// character is split.
bool IsWordByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
         (byte >= 'A' && byte <= 'Z');
}

// `words` joined, with a space before each and after the last.
std::string SpacedWords(const std::vector<std::string>& words) {
  // One byte for the first space, then each word with the space after it: joe and s need 1 + 4 + 2
  // = 7 bytes, " joe s ".
  size_t size = 1;
  for (const std::string& word : words) size += word.size() + 1;
  std::string spaced(size, ' ');
  size_t at = 1;
  for (const std::string& word : words) {
    spaced.replace(at, word.size(), word);
    at += word.size() + 1;
  }
  return spaced;
}

// Each word of VendorWords(vendor) with a space before and after it.
std::vector<std::string> SpacedVendorWords(const std::optional<std::string>& vendor) {
  std::vector<std::string> words;
  if (!vendor) return words;
  // The spaces on both sides make a substring search match whole words: " bar " is in " joe s cafe
  // bar " but not in " joe s barn ".
  for (const std::string& word : VendorWords(*vendor)) words.push_back(" " + word + " ");
  return words;
}

// What a vendor's spaced words hold when they begin with `prefix`.
std::optional<std::string> VendorPrefix(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  std::string spaced;
  for (const std::string& word : VendorWords(*prefix)) spaced += " " + word;
  const std::string folded = FoldText(*prefix);
  // Without a space at the end the last word may be the beginning of a longer one: "joe's c"
  // becomes " joe s c", found in " joe s cafe ". A prefix that ends in something else than a word
  // byte closes the word: "joe." becomes " joe ", which doesn't match joey.
  if (!spaced.empty() && !folded.empty() && !IsWordByte(folded.back())) spaced += ' ';
  return spaced;
}

std::vector<std::string> TagKeys(const std::vector<std::string>& tags) {
  std::vector<std::string> keys;
  keys.reserve(tags.size());
  for (const std::string& tag : tags) keys.push_back(TagKey(tag));
  return keys;
}

bool HasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::vector<std::string> VendorWords(std::string_view vendor) {
  std::vector<std::string> words;
  const std::string folded = FoldText(vendor);
  for (size_t at = 0; at < folded.size();) {
    while (at < folded.size() && !IsWordByte(folded[at])) ++at;
    size_t end = at;
    while (end < folded.size() && IsWordByte(folded[end])) ++end;
    if (end > at) words.push_back(folded.substr(at, end - at));
    at = end;
  }
  return words;
}

// What can't be read keeps its default, and Consider relies on those: kNoDate, `hasAmount` false,
// and an empty `vendorWords` for a document without a vendor.
FindFacts FindFacts::Of(const Document& doc, DateOrder order) {
  FindFacts facts;
  if (!doc.Date.empty()) {
    if (const std::optional<year_month_day> date = ReadDocumentDate(doc.Date, order)) {
      facts.date = Days(sys_days(*date), kNoDate);
    }
  }
  if (const std::optional<Amount> amount = ReadAmount(doc.Amount)) {
    facts.hasAmount = true;
    facts.currency = amount->currency;
    facts.thousandths = amount->thousandths;
  }
  facts.folded = FoldedFields::Of(doc);
  facts.tagKeys = TagKeys(doc.Tags);
  if (!doc.Vendor.empty()) facts.vendorWords = SpacedWords(VendorWords(doc.Vendor));
  return facts;
}

// `req` is also kept by reference and so must outlive this Finder. A missing bound becomes the end
// of the int32_t range, so that both can be compared without asking which was given.
Finder::Finder(const FindRequest& req)
    : request(req),
      included(Terms(req.terms, false)),
      excluded(Terms(req.terms, true)),
      vendorWords(SpacedVendorWords(req.vendor)),
      vendorPrefix(VendorPrefix(req.vendorPrefix)),
      tags(TagKeys(req.tags)),
      notTags(TagKeys(req.notTags)),
      from(Days(req.from, INT32_MIN)),
      to(Days(req.to, INT32_MAX)) {}

bool Finder::holdsTerms(const Document& doc, const FindFacts& facts) const {
  for (const FoldedTerm& term : included) {
    if (!Holds(doc, facts.folded, term)) return false;
  }
  for (const FoldedTerm& term : excluded) {
    if (Holds(doc, facts.folded, term)) return false;
  }
  return true;
}

int Finder::score(const Document& doc, const FindFacts& facts) const {
  int total = 0;
  for (size_t i = 0; i < kSearchedFields; ++i) {
    const FieldText field = facts.folded.Field(doc, i);
    for (const FoldedTerm& term : included) {
      total += kWeights[i] * Occurrences(field, term, kMostCounted);
    }
  }
  return total;
}

void Finder::Consider(const DocumentRef& ref, const FindFacts& facts) {
  const Document& doc = *ref;
  if (request.expense && doc.IsExpense != *request.expense) return;
  // The test for kNoDate can't be left to the comparisons: it equals INT32_MIN, which is also
  // `from` when only an end date is given, so undated documents would pass as very early ones.
  if ((request.from || request.to) &&
      (facts.date == FindFacts::kNoDate || facts.date < from || facts.date > to)) {
    return;
  }
  if (request.analysisFailed && !AnalysisFailed(doc)) return;
  if (request.vendorIs && doc.Vendor != *request.vendorIs) return;
  for (const std::string& word : vendorWords) {
    if (facts.vendorWords.find(word) == std::string::npos) return;
  }
  // An empty `vendorWords` is refused first, as a prefix without words gives an empty string, and
  // that is found in every string.
  if (vendorPrefix &&
      (facts.vendorWords.empty() || facts.vendorWords.find(*vendorPrefix) == std::string::npos)) {
    return;
  }
  for (const std::string& tag : tags) {
    if (!HasKey(facts.tagKeys, tag)) return;
  }
  for (const std::string& tag : notTags) {
    if (HasKey(facts.tagKeys, tag)) return;
  }
  if (!holdsTerms(doc, facts)) return;
  // This has to stay above the category filter: below it, the map would only ever hold the chosen
  // category.
  ++categories[doc.Category];
  if (request.category && doc.Category != *request.category) return;

  tagCounts.Add(doc.Tags, facts.tagKeys);
  if (request.mostVendors > 0 && !doc.Vendor.empty()) ++vendors[doc.Vendor];

  matches.push_back({&ref, &facts, request.sort == FindOrder::kRelevance ? score(doc, facts) : 0});
  if (!doc.IsExpense) return;
  ++expenses;
  if (!facts.hasAmount || facts.currency[0] == '\0') {
    ++unreadable;
    return;
  }
  Sum& sum = totals[std::string_view(facts.currency.data(), facts.currency.size())];
  int64_t next;
  // The builtin returns true on overflow. The sum is written back only when it fits, so an amount
  // that is too much leaves the total and its count as they were.
  if (__builtin_add_overflow(sum.thousandths, facts.thousandths, &next)) {
    ++unreadable;  // beyond what a total holds
    return;
  }
  sum.thousandths = next;
  ++sum.count;
}

void Finder::Absorb(Finder&& later) {
  matches.insert(matches.end(), later.matches.begin(), later.matches.end());
  // The keys are views into documents and facts, not into `later`, so they stay valid once it is
  // gone. A key this part has not met starts at zero.
  for (const auto& [category, count] : later.categories) categories[category] += count;
  for (const auto& [vendor, count] : later.vendors) vendors[vendor] += count;
  tagCounts.Absorb(later.tagCounts);
  for (const auto& [code, sum] : later.totals) {
    Sum& into = totals[code];
    int64_t next;
    if (__builtin_add_overflow(into.thousandths, sum.thousandths, &next)) {
      // Beyond what a total holds: the later part's sum counts as unreadable,
      // as its amounts would have one by one.
      unreadable += sum.count;
      continue;
    }
    into.thousandths = next;
    into.count += sum.count;
  }
  expenses += later.expenses;
  unreadable += later.unreadable;
}

// A key decides only where it differs, and a tie goes on to the next: score or amount, then the
// date (unless sorting by processing time), then the processing time. The ID comes last and
// ignores `ascending`, so that documents equal in all else keep one order from page to page.
bool Finder::before(const Match& a, const Match& b) const {
  const bool up = request.ascending;
  const FindFacts &fa = *a.facts, &fb = *b.facts;
  if (request.sort == FindOrder::kRelevance) {
    if (int c = ByKey(a.score, b.score, up)) return c < 0;
  } else if (request.sort == FindOrder::kAmount) {
    // Grouped by currency, by code; then the amounts without a currency,
    // then those without a readable amount, in either order. Amounts are
    // compared within a group only.
    auto group = [](const FindFacts& f) { return f.hasAmount ? (f.currency[0] ? 0 : 1) : 2; };
    if (int c = group(fa) - group(fb)) return c < 0;
    if (fa.currency != fb.currency) return fa.currency < fb.currency;
    // Without a readable amount both sides are 0, so these documents tie here and go on to their
    // dates.
    if (int c = ByKey(fa.thousandths, fb.thousandths, up)) return c < 0;
  }
  if (request.sort != FindOrder::kProcessed) {
    // Without a readable date last, in either order.
    const bool da = fa.date != FindFacts::kNoDate, db = fb.date != FindFacts::kNoDate;
    if (da != db) return da;
    if (int c = ByKey(fa.date, fb.date, up)) return c < 0;
  }
  const Document &x = **a.doc, &y = **b.doc;
  if (int c = ByKey(std::pair(x.ProcessedAt.seconds, x.ProcessedAt.subseconds),
                    std::pair(y.ProcessedAt.seconds, y.ProcessedAt.subseconds), up)) {
    return c < 0;
  }
  return x.ID < y.ID;
}

FindResult Finder::Finish() {
  FindResult result;
  result.count = matches.size();
  // An offset at or beyond the count gives an empty page, while the counts and totals are still
  // filled in.
  if (request.offset < matches.size()) {
    const size_t end = std::min(matches.size(), request.offset + request.limit);
    // Only the first `end` places are put in order, as the page needs no more: with offset 50,
    // limit 50 and 1,000 matches, 100 are sorted and 50 to 99 returned.
    std::partial_sort(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(end), matches.end(),
                      [this](const Match& a, const Match& b) { return before(a, b); });
    for (size_t i = request.offset; i < end; ++i) {
      const DocumentRef& doc = *matches[i].doc;
      const FindFacts& facts = *matches[i].facts;
      FoundDocument found{doc, "", std::nullopt};
      std::optional<size_t> hit = FirstOccurrence(*doc, facts.folded, kFullTextField, included);
      // The note is tried only when there are terms and none is in the full text. A document
      // matched by its vendor alone has no hit in either and shows the beginning of its full text.
      if (!hit && !included.empty()) {
        if (std::optional<size_t> inNote =
                FirstOccurrence(*doc, facts.folded, kNoteField, included)) {
          found.snippetFromNote = true;
          hit = inNote;
        }
      }
      found.snippet = Snippet(found.snippetFromNote ? doc->Note : doc->FullText, hit.value_or(0));
      if (facts.hasAmount && facts.currency[0] != '\0') {
        found.currency.assign(facts.currency.data(), facts.currency.size());
      }
      if (matches[i].facts->date != FindFacts::kNoDate) {
        found.date = year_month_day(sys_days(std::chrono::days(matches[i].facts->date)));
      }
      result.page.push_back(std::move(found));
    }
  }
  result.expenses = expenses;
  result.unreadable = unreadable;
  for (const auto& [code, sum] : totals) {
    if (sum.count > 0) result.totals.push_back({std::string(code), sum.thousandths, sum.count});
  }
  std::sort(result.totals.begin(), result.totals.end(),
            [](const CurrencyTotal& a, const CurrencyTotal& b) { return a.currency < b.currency; });
  for (const auto& [category, count] : categories) {
    result.categories.emplace_back(std::string(category), count);
  }
  std::sort(result.categories.begin(), result.categories.end());
  result.tags = tagCounts.Counts();
  std::vector<std::pair<std::string_view, size_t>> byCount(vendors.begin(), vendors.end());
  // Capped at the number of vendors, as partial_sort must not be given a middle beyond the end.
  const size_t kept = std::min(request.mostVendors, byCount.size());
  std::partial_sort(byCount.begin(), byCount.begin() + static_cast<ptrdiff_t>(kept), byCount.end(),
                    [](const auto& a, const auto& b) {
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  for (size_t i = 0; i < kept; ++i) {
    result.vendors.push_back({std::string(byCount[i].first), byCount[i].second});
  }
  return result;
}

}  // namespace tessaly::processor
