#include "api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/beast/core/string.hpp>

namespace tessaly::api {
namespace {

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// Tokens are compared through their digests, so the comparison takes the
// same time whatever their lengths and wherever they differ.
Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

bool HasBearerToken(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() ||
      !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view sent = authorization.substr(kScheme.size());
  while (!sent.empty() && sent.front() == ' ') sent.remove_prefix(1);
  const Digest a = Sha256(sent), b = Sha256(token);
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
