/*
 * Keeps header fields as a flat list that lookups search from the front, and builds the plain-text
 * and JSON answers.
 */
#include "api/message.h"

#include <boost/beast/core/string.hpp>

namespace tessaly::api {

void RequestHeaders::Add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> RequestHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    // The view points into `fields`, so a later Add, which may reallocate the vector, can leave it
    // dangling.
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> RequestHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields) {
    if (boost::beast::iequals(key, name)) out.push_back(value);
  }
  return out;
}

Response ErrorResponse(int status, std::string_view message) {
  Response resp;
  resp.status = status;
  resp.headers["Content-Type"] = "text/plain; charset=utf-8";
  resp.headers["X-Content-Type-Options"] = "nosniff";
  resp.body = std::string(message) + "\n";
  return resp;
}

Response JsonResponse(std::string json) {
  Response resp;
  resp.headers["Content-Type"] = "application/json";
  // `json` is taken as it is, without a check that it parses; "{}" ends up as a three-byte body.
  resp.body = std::move(json);
  resp.body += '\n';
  return resp;
}

}  // namespace tessaly::api
