#include "api/change_answers.h"

#include <array>
#include <cctype>

#include "api/media_type.h"
#include "common/text.h"
#include "processor/tags.h"

namespace tessaly::api {
namespace {

// The whole body, up to `limit` bytes; nothing when it is longer.
Result<std::optional<std::string>> ReadBody(const Request& req, size_t limit) {
  std::string body;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    Result<size_t> n = req.body->Read(buffer);
    if (!n) return tessaly::unexpected(std::move(n.error()));
    if (*n == 0) return std::optional<std::string>(std::move(body));
    if (body.size() + *n > limit) return std::optional<std::string>();
    body.append(buffer.data(), *n);
  }
}

}  // namespace

// Whether the request says its body is JSON.
bool HasJsonBody(const Request& req) {
  const std::optional<MediaType> type =
      ParseMediaType(req.headers.Get("Content-Type").value_or(""));
  return type && type->type == "application/json";
}

Response NotJson() { return ErrorResponse(415, "Content-Type must be application/json"); }

// The JSON body of a request, up to `limit` bytes; or the answer that
// refuses it (415 when it is not JSON, 413 when it is longer, 400 when it
// cannot be read).
tessaly::expected<std::string, Response> ReadJsonBody(const Request& req, size_t limit) {
  if (!HasJsonBody(req)) return tessaly::unexpected(NotJson());
  if (req.body->ContentLength().value_or(0) > limit) {
    return tessaly::unexpected(ErrorResponse(413, "Request body too large"));
  }
  auto body = ReadBody(req, limit);
  if (!body) {
    return tessaly::unexpected(ErrorResponse(400, "Failed to read body: " + body.error().text()));
  }
  if (!*body) return tessaly::unexpected(ErrorResponse(413, "Request body too large"));
  return std::move(**body);
}

// The answer with `status` whose text is `reason`'s, its first letter
// upper-case ("Field ... must be a string").
Response ReasonResponse(int status, const Error& reason) {
  std::string text = reason.text();
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
  return ErrorResponse(status, text);
}

// Whether the If-Match field value `value` names the entity tag `etag`:
// "*", or a list of tags of which one is `etag` exactly (a weak tag never
// matches).
bool IfMatchHolds(std::string_view value, const std::string& etag) {
  value = TrimSpace(value);
  if (value == "*") return true;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view tag = TrimSpace(value.substr(0, comma));
    if (tag == etag) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The request's If-Match as a precondition; none when it has none.
processor::Precondition IfMatch(const Request& req) {
  const std::optional<std::string_view> value = req.headers.Get("If-Match");
  if (!value) return {};
  return [wanted = std::string(*value)](const processor::Document& doc) {
    return IfMatchHolds(wanted, processor::ETagOf(doc));
  };
}

// The answer for a change that was refused or failed; `failed` begins the
// text of a step's failure ("Failed to edit document").
Response ChangeFailed(const processor::ChangeError& error, std::string_view failed,
                      std::string_view missing) {
  using processor::ChangeFailure;
  switch (error.kind) {
    case ChangeFailure::kNotFound:
      return ErrorResponse(404, missing);
    case ChangeFailure::kPreconditionFailed:
      return ErrorResponse(412, "Document has changed since it was read: load it again");
    case ChangeFailure::kConflict:
      return ReasonResponse(409, error.error);
    case ChangeFailure::kUnparsed:
      return ErrorResponse(502,
                           "The analysis reply could not be parsed: the document keeps its "
                           "earlier fields; try again");
    case ChangeFailure::kFailed:
      break;
  }
  return ErrorResponse(500, std::string(failed) + ": " + error.error.text());
}

// The tags of an edit: an array of strings, cleaned (processor/tags.h).
Result<std::vector<std::string>> ReadTags(JsonNode& value) {
  std::vector<std::string> typed;
  if (value.kind == JsonNode::Kind::Array) {
    for (JsonNode& element : value.elements) {
      if (element.kind != JsonNode::Kind::String) {
        return Fail("field \"tags\" must be an array of strings, not an array holding " +
                    std::string(JsonTypeName(element)));
      }
      typed.push_back(std::move(element.text));
    }
  } else {
    return Fail("field \"tags\" must be an array of strings, not " +
                std::string(JsonTypeName(value)));
  }
  auto tags = processor::CleanTags(std::move(typed));
  if (!tags) return Fail("field \"tags\": " + tags.error().text());
  return tags;
}

}  // namespace tessaly::api
