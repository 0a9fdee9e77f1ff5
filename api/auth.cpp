#include "api/auth.h"

#include <openssl/crypto.h>

#include <boost/beast/core/string.hpp>

#include "common/sha256.h"

namespace tessaly::api {
bool HasBearerToken(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() ||
      !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view sent = authorization.substr(kScheme.size());
  while (!sent.empty() && sent.front() == ' ') sent.remove_prefix(1);
  // Compared through their digests, so the comparison takes the same time
  // whatever their lengths and wherever they differ.
  const Sha256Digest a = Sha256(sent), b = Sha256(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Handler bearerAuth(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](const Request& req) {
    if (req.path == "/" || req.path == "/health") return next(req);
    const std::optional<std::string_view> sent = req.headers.Get("Authorization");
    if (sent && HasBearerToken(*sent, token)) return next(req);
    Response resp = ErrorResponse(
        401, sent ? "Invalid bearer token" : "Authorization: Bearer <token> required");
    resp.headers["WWW-Authenticate"] = "Bearer";
    return resp;
  };
}

}  // namespace tessaly::api
