/*
 * Answers a request for a picture held as WebP in a format the client's Accept field allows.
 * PictureResponse asks AcceptsWebp, which walks the field item by item and leaves the weight to
 * Quality, and then settles the body before anything else. The ETag is a hash of that body, so
 * If-None-Match can be tested only after a JPEG has been made.
 */
#include "api/picture_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "api/file_response.h"
#include "api/media_type.h"
#include "common/log.h"
#include "common/sha256.h"
#include "render/thumbnail.h"

namespace tessaly::api {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold for bytes
           // from 0x80 up, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of a "q=" parameter: 1 when absent, nothing when malformed.
std::optional<double> Quality(std::string_view params) {
  // Parameters other than q are passed over: "v=1; q=0.5" gives 0.5 in the second round. The first
  // q decides.
  while (!params.empty()) {
    const size_t semicolon = params.find(';');
    const std::string_view param = TrimSpace(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? "" : params.substr(semicolon + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view number = TrimSpace(param.substr(2));
    double q = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), q);
    // The number must fill the whole text, so "0.5x" is malformed and the caller ignores that
    // item.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return q;
  }
  return 1.0;
}

}  // namespace

bool AcceptsWebp(std::string_view accept) {
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    const std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? "" : accept.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view type = TrimSpace(item.substr(0, semicolon));
    if (!EqualsIgnoringCase(type, "image/webp")) continue;
    const std::optional<double> q =
        Quality(semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1));
    // An item with q=0 does not end the search, as a later item may still name the type.
    if (q && *q > 0) return true;
  }
  return false;
}

Response PictureResponse(const Request& req, const std::string& webp) {
  const std::optional<std::string_view> accept = req.headers.Get("Accept");
  const bool asWebp = accept && AcceptsWebp(*accept);
  Response resp;
  if (asWebp) {
    resp.body = webp;
  } else {
    Result<std::string> jpeg = render::WebpToJpeg(webp);
    if (!jpeg) {
      Log("Cannot convert a picture: " + jpeg.error().text());
      // Returns before the caching headers below are set, so the failure is not marked as
      // immutable.
      return ErrorResponse(500, "Cannot convert the picture");
    }
    resp.body = std::move(*jpeg);
  }
  // WebP and JPEG bodies hash differently, so a validator for one format does not match the other.
  const std::string etag = "\"" + Sha256Hex(resp.body).substr(0, 32) + "\"";
  resp.headers["ETag"] = etag;
  resp.headers["Cache-Control"] = "max-age=31536000, immutable";
  resp.headers["Vary"] = "Accept";
  const std::optional<std::string_view> wanted = req.headers.Get("If-None-Match");
  if (wanted && NoneMatchHolds(*wanted, etag)) {
    resp.status = 304;
    resp.body.clear();
    return resp;
  }
  resp.headers["Content-Type"] = asWebp ? "image/webp" : "image/jpeg";
  resp.headers["X-Content-Type-Options"] = "nosniff";
  return resp;
}

Response PictureNotYet(std::string_view message) {
  Response resp = ErrorResponse(404, message);
  resp.headers["Retry-After"] = "1";
  resp.headers["Cache-Control"] = "no-store";
  return resp;
}

}  // namespace tessaly::api
