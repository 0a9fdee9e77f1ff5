// The page: web/index.html with its styles inline, and its scripts, served
// as modules below /app/.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "api/file_response.h"
#include "api/server.h"
#include "common/sha256.h"
#include "web/page_files.h"

namespace tessaly::api {
namespace {

// "'sha256-<base64 digest>'", the source expression that allows exactly
// this inline style.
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

// Nothing from any other origin: scripts from this service (the modules
// below /app/; no inline script), the page's own inline styles (by their
// hashes), requests to this service, and the stored files that the scripts
// fetched as blobs.
std::string PagePolicy(std::string_view html) {
  return "default-src 'none'; script-src 'self'; style-src" + HashesOf(html, "style") +
         "; connect-src 'self'; img-src 'self' blob: data:; frame-src blob:; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

struct Script {
  std::string_view name;
  std::string_view bytes;
  std::string etag;  // the quoted hex SHA-256 of the bytes
};

const std::vector<Script>& Scripts() {
  static const std::vector<Script> scripts = [] {
    std::vector<Script> all;
    for (const web::PageFile& file : web::kScripts) {
      all.push_back({file.name, file.bytes, "\"" + Sha256Hex(file.bytes) + "\""});
    }
    return all;
  }();
  return scripts;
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

Response Server::handleScript(const Request& req) {
  constexpr std::string_view kPrefix = "/app/";
  const std::string_view name = std::string_view(req.path).substr(kPrefix.size());
  const std::vector<Script>& scripts = Scripts();
  const auto script = std::find_if(scripts.begin(), scripts.end(),
                                   [name](const Script& s) { return s.name == name; });
  if (script == scripts.end()) return ErrorResponse(404, "404 page not found");
  Response resp;
  resp.headers["Content-Type"] = "text/javascript; charset=utf-8";
  resp.headers["X-Content-Type-Options"] = "nosniff";
  resp.headers["Cache-Control"] = "no-cache";
  resp.headers["ETag"] = script->etag;
  const std::optional<std::string_view> wanted = req.headers.Get("If-None-Match");
  if (wanted && NoneMatchHolds(*wanted, script->etag)) {
    resp.status = 304;
    return resp;
  }
  resp.body = std::string(script->bytes);
  return resp;
}

}  // namespace tessaly::api
