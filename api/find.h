// The parameters and the answer of GET /find (processor/finder.h has the
// matching, sorting and totals; the README lists the parameters).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "processor/finder.h"

namespace tessaly::api {

inline constexpr size_t kFindMostPerPage = 500;

struct FindParams {
  processor::FindRequest request;
  bool full = false;  // whole documents instead of documents without full_text
};

// Reads a /find query string: q, category, vendor, expense (true or false),
// from and to (YYYY-MM-DD), sort (date, processed, amount or relevance),
// order (asc or desc), limit (0 to 500, 50 when absent), offset and full
// (1 or 0, true or false). Each counts once, the first time it comes; an
// empty value is the same as none; other keys are ignored. Fails with the
// text of a 400 answer for a query string that cannot be decoded and for a
// value out of its range ("Parameter 'sort' must be date, processed,
// amount or relevance, not \"size\"").
Result<FindParams> ReadFindParams(std::string_view rawQuery);

// The JSON answer for `result`: count, offset, limit, docs (each document
// with snippet and, when its date could be read, document_date), expenses
// (count, totals per currency, unreadable) and categories.
std::string FindAnswer(const FindParams& params, const processor::FindResult& result);

}  // namespace tessaly::api
