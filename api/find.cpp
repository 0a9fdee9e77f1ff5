// GET /find, GET /tags and GET /vendors: their parameters, their answers, and
// the handlers between them.
#include "api/find.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

#include "api/document_pieces.h"
#include "api/query.h"
#include "api/server.h"
#include "common/json_writer.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

using processor::FindOrder;

std::string Bad(std::string_view name, std::string_view must, std::string_view value) {
  return "Parameter '" + std::string(name) + "' must be " + std::string(must) + ", not " +
         QuoteText(value);
}

// A calendar date written YYYY-MM-DD.
std::optional<std::chrono::sys_days> ReadDay(std::string_view text) {
  // The fixed length and dashes make the offsets used below valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  // Succeeds only when the number takes up the whole field, so "1x" is no month.
  auto digits = [&](size_t at, size_t length, auto& value) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + length, value);
    return ec == std::errc() && end == text.data() + at + length;
  };
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d) || text[0] == '+') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                         std::chrono::day(d)};
  // Rejects days that the calendar lacks: 2024-02-29 passes and 2023-02-29 does not.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// A whole number from 0 to `most`, or nothing. An empty text, a sign, trailing characters and
// overflow all fail, and a value above `most` is refused, not cut down to it.
std::optional<size_t> ReadCount(std::string_view text, size_t most) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > most) return std::nullopt;
  return value;
}

// A decimal number written from a count of thousandths: "1234.56", "-5",
// "0.125".
std::string Decimal(int64_t thousandths) {
  // Negated as an unsigned number, because the lowest int64_t has no positive counterpart and
  // negating it directly would overflow.
  const uint64_t magnitude =
      thousandths < 0 ? 0 - static_cast<uint64_t>(thousandths) : static_cast<uint64_t>(thousandths);
  // The sign is written separately, since the whole part of -500 thousandths is 0 and would lose
  // it: the result is "-0.5".
  std::string text = (thousandths < 0 ? "-" : "") + std::to_string(magnitude / 1000);
  if (const uint64_t fraction = magnitude % 1000; fraction != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: for 1050 the fraction 50 becomes
    // "1050", then "050", and without its trailing zero "05", so the text is "1.05".
    std::string digits = std::to_string(fraction + 1000).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

std::string IsoDate(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The refusal for every fault in a /find query except a `q` that is too long, which has its own
// status in QueryTooLong.
tessaly::unexpected<QueryRefusal> Refused(std::string text) {
  return tessaly::unexpected(QueryRefusal{400, std::move(text)});
}

// Writes only the array. The caller must have written the key before it, as FindAnswer and
// handleTags do.
void WriteTagCounts(JsonWriter& out, const std::vector<processor::TagCount>& tags) {
  out.BeginArray();
  for (const processor::TagCount& tag : tags) {
    out.BeginObject();
    out.Key("tag"), out.String(tag.tag);
    out.Key("count"), out.Int(static_cast<int64_t>(tag.count));
    out.EndObject();
  }
  out.EndArray();
}

void WriteVendorCounts(JsonWriter& out, const std::vector<processor::VendorCount>& vendors) {
  out.BeginArray();
  for (const processor::VendorCount& vendor : vendors) {
    out.BeginObject();
    out.Key("vendor"), out.String(vendor.vendor);
    out.Key("count"), out.Int(static_cast<int64_t>(vendor.count));
    out.EndObject();
  }
  out.EndArray();
}

}  // namespace

// The limit itself is still allowed; the refusal starts one byte above it.
std::optional<QueryRefusal> QueryTooLong(std::string_view q) {
  if (q.size() <= processor::kMostQueryBytes) return std::nullopt;
  return QueryRefusal{414, "Query parameter 'q' is longer than " +
                               std::to_string(processor::kMostQueryBytes) + " bytes"};
}

tessaly::expected<FindParams, QueryRefusal> ReadFindParams(std::string_view rawQuery) {
  const std::vector<QueryParam> pairs = ParseQuery(rawQuery);
  // Decoding faults are refused before any parameter is read, so the loop below works on decoded
  // pairs only.
  if (Status decoded = QueryStatus(pairs); !decoded) {
    return Refused("Bad query string: " + decoded.error().text());
  }
  FindParams params;
  processor::FindRequest& request = params.request;
  // Holds views into `pairs`, which therefore must outlive it and stay unchanged during the loop.
  std::set<std::string_view> seen;
  for (const QueryParam& pair : pairs) {
    const std::string_view key = pair.key, value = pair.value;
    // An empty value counts as not given, and it does not use up the name:
    // "category=&category=tax" searches for tax.
    if (value.empty()) continue;
    // Tags are handled before the check for repeats because each one adds a condition:
    // "tag=a&tag=b&-tag=c" fills `tags` with a and b, and `notTags` with c.
    if (key == "tag" || key == "-tag") {
      (key == "tag" ? request.tags : request.notTags).push_back(pair.value);
      continue;
    }
    // The first value of a name counts, and later ones are not even checked: "limit=10&limit=x" is
    // accepted as 10. A name that no branch below knows has no effect.
    if (!seen.insert(key).second) continue;
    if (key == "q") {
      // The length is checked before the terms are parsed, so the work of parsing stays bounded.
      if (std::optional<QueryRefusal> refusal = QueryTooLong(value)) {
        return tessaly::unexpected(std::move(*refusal));
      }
      request.terms = processor::ParseSearchTerms(value);
      // A second limit, on the parsed terms. A `q` that is short enough in bytes can still be
      // refused here.
      if (std::optional<std::string> beyond = processor::TermsBeyondLimits(request.terms)) {
        return Refused("Query parameter 'q' holds " + *beyond);
      }
    } else if (key == "category") {
      request.category = pair.value;
    } else if (key == "vendor") {
      request.vendor = pair.value;
    } else if (key == "vendor_is") {
      request.vendorIs = pair.value;
    } else if (key == "analysis") {
      if (value != "failed") return Refused(Bad(key, "failed", value));
      request.analysisFailed = true;
    } else if (key == "expense") {
      if (value != "true" && value != "false") return Refused(Bad(key, "true or false", value));
      request.expense = value == "true";
    } else if (key == "from" || key == "to") {
      const std::optional<std::chrono::sys_days> day = ReadDay(value);
      if (!day) return Refused(Bad(key, "a date written YYYY-MM-DD", value));
      (key == "from" ? request.from : request.to) = day;
    } else if (key == "sort") {
      if (value == "date") {
        request.sort = FindOrder::kDate;
      } else if (value == "processed") {
        request.sort = FindOrder::kProcessed;
      } else if (value == "amount") {
        request.sort = FindOrder::kAmount;
      } else if (value == "relevance") {
        request.sort = FindOrder::kRelevance;
      } else {
        return Refused(Bad(key, "date, processed, amount or relevance", value));
      }
    } else if (key == "order") {
      if (value != "asc" && value != "desc") return Refused(Bad(key, "asc or desc", value));
      request.ascending = value == "asc";
    } else if (key == "limit") {
      // Zero is accepted here, unlike in ReadVendorsParams.
      const std::optional<size_t> limit = ReadCount(value, kFindMostPerPage);
      // The number in the text is written by hand and has to change along with kFindMostPerPage.
      // The same goes for the bound of `offset` below.
      if (!limit) return Refused(Bad(key, "a whole number from 0 to 500", value));
      request.limit = *limit;
    } else if (key == "offset") {
      const std::optional<size_t> offset = ReadCount(value, 1'000'000'000);
      if (!offset) return Refused(Bad(key, "a whole number from 0 to 1000000000", value));
      request.offset = *offset;
    } else if (key == "full") {
      if (value != "1" && value != "0" && value != "true" && value != "false") {
        return Refused(Bad(key, "1 or 0", value));
      }
      params.full = value == "1" || value == "true";
    }
  }
  // Checked after the loop because the two may come in either order. Equal dates pass and ask for
  // a single day.
  if (request.from && request.to && *request.from > *request.to) {
    return Refused("Parameter 'from' must not be after 'to'");
  }
  return params;
}

// Puts the answer together from pieces: an opening written by hand, the documents' JSON with each
// match's own members, and a closing part from a JsonWriter. The pieces are valid JSON only when
// joined, so a change to one end needs a look at its neighbour.
BodyPieces FindAnswer(const FindParams& params, const processor::FindResult& result) {
  BodyPieces body;
  body.Append("{\"count\":" + std::to_string(result.count) +
              ",\"offset\":" + std::to_string(params.request.offset) +
              ",\"limit\":" + std::to_string(params.request.limit) + ",\"docs\":[");
  // Set anew for each match; it lives outside the loop so that its memory can be reused.
  std::string own;
  for (size_t i = 0; i < result.page.size(); ++i) {
    const processor::FoundDocument& found = result.page[i];
    if (i > 0) body.Append(",");
    // Uses the JSON that came with the match, or makes it here when there is none. The document's
    // object has to be left open, because the members below start with a comma and the brace after
    // them closes it.
    AppendDocument(body, found.json ? found.json : processor::DocumentJson::Of(found.doc),
                   params.full);
    // The page's own members after the document's.
    own = ",\"snippet\":";
    AppendJsonString(own, found.snippet);
    // This member and the two after it are left out when there is nothing to tell, not written as
    // null or empty.
    if (found.snippetFromNote) own += ",\"snippet_from\":\"note\"";
    if (found.date) own += ",\"document_date\":\"" + IsoDate(*found.date) + "\"";
    if (!found.currency.empty()) {
      own += ",\"currency\":";
      AppendJsonString(own, found.currency);
    }
    own += '}';
    body.Append(own);
  }
  // The rest, written as an object of its own whose opening brace the
  // array's end stands for.
  JsonWriter out;
  out.Reserve(256 + 64 * result.categories.size());
  out.BeginObject();
  out.Key("expenses"), out.BeginObject();
  out.Key("count"), out.Int(static_cast<int64_t>(result.expenses));
  out.Key("totals"), out.BeginArray();
  for (const processor::CurrencyTotal& total : result.totals) {
    out.BeginObject();
    out.Key("currency"), out.String(total.currency);
    // The total goes in as text made from whole thousandths, so it never passes through a
    // floating-point number that could round it.
    out.Key("total"), out.Number(Decimal(total.thousandths));
    out.Key("count"), out.Int(static_cast<int64_t>(total.count));
    out.EndObject();
  }
  out.EndArray();
  out.Key("unreadable"), out.Int(static_cast<int64_t>(result.unreadable));
  out.EndObject();
  out.Key("categories"), out.BeginArray();
  for (const auto& [category, count] : result.categories) {
    out.BeginObject();
    out.Key("category"), out.String(category);
    out.Key("count"), out.Int(static_cast<int64_t>(count));
    out.EndObject();
  }
  out.EndArray();
  out.Key("tags"), WriteTagCounts(out, result.tags);
  out.Key("vendors"), WriteVendorCounts(out, result.vendors);
  out.EndObject();
  std::string rest = out.Take();
  // Joined to the "]" below, {"expenses":...} becomes ],"expenses":...} and its last brace closes
  // the object that the first piece opened. This relies on the brace being the writer's very first
  // character.
  rest[0] = ',';
  body.Append("]" + rest + "\n");
  return body;
}

// Follows ReadFindParams on decoding, empty values, repeats and unknown names, but its errors
// carry no status: handleVendors answers 400 to them all.
Result<VendorsParams> ReadVendorsParams(std::string_view rawQuery) {
  const std::vector<QueryParam> pairs = ParseQuery(rawQuery);
  if (Status decoded = QueryStatus(pairs); !decoded) {
    return Fail("Bad query string: " + decoded.error().text());
  }
  VendorsParams params;
  std::set<std::string_view> seen;
  for (const QueryParam& pair : pairs) {
    // The order of the two tests matters: an empty value skips the insert, so a later value of the
    // same name still counts.
    if (pair.value.empty() || !seen.insert(pair.key).second) continue;
    if (pair.key == "prefix") {
      params.prefix = pair.value;
    } else if (pair.key == "limit") {
      const std::optional<size_t> most = ReadCount(pair.value, kVendorsMostPerAnswer);
      // Zero is refused as well, which ReadCount alone would let through.
      if (!most || *most == 0) {
        return Fail(Bad("limit", "a whole number from 1 to 100", pair.value));
      }
      params.limit = *most;
    }
  }
  return params;
}

Response Server::handleFind(const Request& req) {
  auto params = ReadFindParams(req.rawQuery);
  if (!params) return ErrorResponse(params.error().status, params.error().text);
  // Comes from the request and not from its query, so it has to be set between the reading and the
  // search.
  params->request.abandoned = req.clientGone;
  Response resp;
  resp.headers["Content-Type"] = "application/json";
  resp.pieces = FindAnswer(*params, proc->Find(params->request));
  return resp;
}

Response Server::handleTags(const Request&) {
  // The same search as /find, without any filter and with an empty page, run for its tag counts.
  processor::FindRequest every;
  every.limit = 0;
  every.mostVendors = 0;
  const processor::FindResult result = proc->Find(every);
  JsonWriter out;
  out.BeginObject();
  // The number of entries in the tag list, not of documents: one tag on 3 documents and another on
  // 5 give 2.
  out.Key("count"), out.Int(static_cast<int64_t>(result.tags.size()));
  out.Key("tags"), WriteTagCounts(out, result.tags);
  out.EndObject();
  return JsonResponse(out.Take());
}

Response Server::handleVendors(const Request& req) {
  Result<VendorsParams> params = ReadVendorsParams(req.rawQuery);
  if (!params) return ErrorResponse(400, params.error().text());
  // Again a /find search with an empty page. The prefix and the limit shape the vendor list, which
  // is the only part of the result used.
  processor::FindRequest suggest;
  suggest.limit = 0;
  suggest.vendorPrefix = params->prefix;
  suggest.mostVendors = params->limit;
  const processor::FindResult result = proc->Find(suggest);
  JsonWriter out;
  out.BeginObject();
  // The prefix goes back as it was decoded, so "caf%C3%A9" in the query is "café" here.
  out.Key("prefix"), out.String(params->prefix);
  out.Key("vendors"), WriteVendorCounts(out, result.vendors);
  out.EndObject();
  return JsonResponse(out.Take());
}

}  // namespace tessaly::api
