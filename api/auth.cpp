/*
 * Puts a token check in front of another handler. bearerAuth returns a closure that owns the token
 * and the next handler; it lets the open paths through first, then tries the Authorization field,
 * then, for one path, the query string, and answers 401 when none of these fits. Both ways of
 * sending a token end in SameToken, so they share one comparison.
 */
#include "api/auth.h"

#include <openssl/crypto.h>

#include <boost/beast/core/string.hpp>
#include <optional>
#include <string>

#include "api/query.h"
#include "common/sha256.h"

namespace tessaly::api {
namespace {

// Compared through their digests, so the comparison takes the same time
// whatever their lengths and wherever they differ.
bool SameToken(std::string_view sent, std::string_view token) {
  const Sha256Digest a = Sha256(sent), b = Sha256(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first well-formed `token` of the query string.
std::optional<std::string> QueryToken(std::string_view rawQuery) {
  for (const QueryParam& param : ParseQuery(rawQuery)) {
    if (!param.error && param.key == "token") return param.value;
  }
  return std::nullopt;
}

}  // namespace

bool HasBearerToken(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() ||
      !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  // One space belongs to the scheme and further ones are skipped, so "Bearer   abc" yields "abc";
  // trailing spaces stay part of what is compared.
  std::string_view sent = authorization.substr(kScheme.size());
  while (!sent.empty() && sent.front() == ' ') sent.remove_prefix(1);
  return SameToken(sent, token);
}

Handler bearerAuth(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](const Request& req) {
    if (req.path == "/" || req.path == "/health" || req.path.starts_with("/app/")) return next(req);
    const std::optional<std::string_view> sent = req.headers.Get("Authorization");
    if (sent && HasBearerToken(*sent, token)) return next(req);
    // A page's EventSource cannot send header fields.
    const std::optional<std::string> inQuery =
        req.path == "/events" ? QueryToken(req.rawQuery) : std::nullopt;
    if (inQuery && SameToken(*inQuery, token)) return next(req);
    // An Authorization field of another scheme, such as Basic, also counts as sent here and gets
    // the first text.
    Response resp = ErrorResponse(
        401, sent || inQuery ? "Invalid bearer token" : "Authorization: Bearer <token> required");
    resp.headers["WWW-Authenticate"] = "Bearer";
    return resp;
  };
}

}  // namespace tessaly::api
