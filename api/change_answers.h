// What the routes that change documents share: reading a bounded JSON body,
// If-Match, the tags of a body, and the answers for refused and failed
// changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "processor/changes.h"

namespace tessaly::api {

// Whether the request says its body is JSON.
bool HasJsonBody(const Request& req);

// 415 "Content-Type must be application/json".
Response NotJson();

// The JSON body of a request, up to `limit` bytes; or the answer that
// refuses it (415 when it is not JSON, 413 when it is longer, 400 when it
// cannot be read).
tessaly::expected<std::string, Response> ReadJsonBody(const Request& req, size_t limit);

// The answer with `status` whose text is `reason`'s, its first letter
// upper-case ("Field ... must be a string").
Response ReasonResponse(int status, const Error& reason);

// Whether the If-Match field value `value` names the entity tag `etag`:
// "*", or a list of tags of which one is `etag` exactly (a weak tag never
// matches).
bool IfMatchHolds(std::string_view value, const std::string& etag);

// The request's If-Match as a precondition; none when it has none.
processor::Precondition IfMatch(const Request& req);

// The answer for a change that was refused or failed: 404 `missing`, 412,
// 409 with the reason, 502 for an analysis reply without a result, else 500
// whose text begins with `failed` ("Failed to edit document").
Response ChangeFailed(const processor::ChangeError& error, std::string_view failed,
                      std::string_view missing = "Document not found");

// The tags of a body: an array of strings, cleaned (processor/tags.h).
Result<std::vector<std::string>> ReadTags(JsonNode& value);

}  // namespace tessaly::api
