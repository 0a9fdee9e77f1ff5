// The page: one self-contained HTML file with its script and styles inline.
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "api/server.h"
#include "common/sha256.h"
#include "web/index_html.h"

namespace tessaly::api {
namespace {

// "'sha256-<base64 digest>'", the source expression that allows exactly
// this inline script or style.
std::string HashSource(std::string_view text) {
  const Sha256Digest digest = Sha256(text);
  std::array<unsigned char, 4 * ((sizeof digest + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), length) + "'";
}

// The hash sources of the contents of every <tag>...</tag> in `html` (an
// element with attributes is not found, and so not allowed).
std::string HashesOf(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::string sources;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const size_t start = at + open.size();
    const size_t end = html.find(close, start);
    if (end == std::string_view::npos) break;
    sources += " " + HashSource(html.substr(start, end - start));
    at = end + close.size();
  }
  return sources;
}

// Nothing from any other origin: the page's own inline script and styles
// (by their hashes), requests to this service, and the stored files that
// the script fetched as blobs.
std::string PagePolicy(std::string_view html) {
  return "default-src 'none'; script-src" + HashesOf(html, "script") + "; style-src" +
         HashesOf(html, "style") +
         "; connect-src 'self'; img-src 'self' blob: data:; frame-src blob:; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

std::string Server::pageFor(bool openToNetwork) {
  std::string html(web::kIndexHtml);
  if (openToNetwork) {
    constexpr std::string_view kBody = "<body>";
    if (const size_t at = html.find(kBody); at != std::string::npos) {
      html.replace(at, kBody.size(), "<body data-open-to-network>");
    }
  }
  return html;
}

Response Server::handlePage(const Request&) {
  static const std::string policy = PagePolicy(web::kIndexHtml);
  Response resp;
  resp.headers["Content-Type"] = "text/html; charset=utf-8";
  resp.headers["Content-Security-Policy"] = policy;
  resp.headers["X-Content-Type-Options"] = "nosniff";
  resp.headers["Cache-Control"] = "no-cache";
  resp.body = page;
  return resp;
}

}  // namespace tessaly::api
