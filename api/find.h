// The parameters and the answer of GET /find (processor/finder.h has the
// matching, sorting and totals; the README lists the parameters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/body_pieces.h"
#include "common/error.h"
#include "processor/finder.h"

namespace tessaly::api {

inline constexpr size_t kFindMostPerPage = 500;

struct FindParams {
  processor::FindRequest request;
  bool full = false;  // whole documents instead of documents without full_text
};

// Why a query is refused: the status and the text of the answer.
struct QueryRefusal {
  int status = 400;
  std::string text;
};

// The 414 for a `q` of /find or /search longer than a search may ask for
// (processor/search_terms.h), naming the limit; nothing for one within it.
std::optional<QueryRefusal> QueryTooLong(std::string_view q);

// Reads a /find query string: q, category, vendor, vendor_is, tag and -tag
// (each may repeat: every one counts), analysis (failed), expense (true or
// false), from and to (YYYY-MM-DD), sort (date, processed, amount or relevance),
// order (asc or desc), limit (0 to 500, 50 when absent), offset and full
// (1 or 0, true or false). Each counts once, the first time it comes; an
// empty value is the same as none; other keys are ignored. Fails with the
// text of a 400 answer for a query string that cannot be decoded and for a
// value out of its range ("Parameter 'sort' must be date, processed,
// amount or relevance, not \"size\""); for a q that QueryTooLong refuses, and
// with 400 for one of more terms or a longer phrase than a search may ask for
// (processor/search_terms.h), naming the limit.
tessaly::expected<FindParams, QueryRefusal> ReadFindParams(std::string_view rawQuery);

// The JSON answer for `result`: count, offset, limit, docs (each document
// with snippet, snippet_from "note" when the snippet is from the note, and
// document_date when its date could be read, currency when its amount
// could be read with one), expenses (count, totals per
// currency, unreadable), categories, tags and vendors; and a line feed. The
// documents' members are shared from the bytes the catalogue keeps.
BodyPieces FindAnswer(const FindParams& params, const processor::FindResult& result);

inline constexpr size_t kVendorsMostPerAnswer = 100;

// What GET /vendors asks for: the vendors that a typed `prefix` may begin
// (FindRequest::vendorPrefix), at most `limit`.
struct VendorsParams {
  std::string prefix;
  size_t limit = 10;
};

// Reads a /vendors query string: prefix, and limit (1 to 100, 10 when
// absent), by the rules of ReadFindParams.
Result<VendorsParams> ReadVendorsParams(std::string_view rawQuery);

}  // namespace tessaly::api
