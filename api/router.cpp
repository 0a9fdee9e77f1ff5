/*
 * Finds the handler for a request by its path, and wraps handlers to add cross-origin headers.
 * Serve settles the final form of the path first and redirects if it differs from the one sent, so
 * handlers see only paths in that form. Redirect targets are built from the decoded path and
 * therefore escaped again for the URL, then for HTML where they appear in the body.
 */
#include "api/router.h"

#include "api/url.h"

namespace tessaly::api {
namespace {

// Quotes are escaped too, because Redirect puts the result inside a double-quoted href attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The URL of `path` with the request's query string.
std::string WithQuery(std::string_view path, const Request& req) {
  std::string url = EscapePath(path);
  if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
  return url;
}

}  // namespace

// A pattern that is already present gets the new handler in place of the old one.
void Router::Handle(std::string pattern, Handler handler) {
  routes.insert_or_assign(std::move(pattern), std::move(handler));
}

// The pointer leads into the routes map, so it must not be used after that route is gone. With "/"
// and "/trash/" set, "/trash/7" fits both, and the longer pattern wins.
const Handler* Router::match(std::string_view path) const {
  if (auto exact = routes.find(path); exact != routes.end()) return &exact->second;
  const Handler* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes) {
    if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

// An exact route without the slash rules out the redirect, even when the form with the slash has a
// route as well.
bool Router::redirectsToSlash(std::string_view path) const {
  if (path.empty() || path.ends_with('/') || routes.contains(path)) return false;
  return routes.contains(std::string(path) + "/");
}

Response Router::Serve(const Request& req) const {
  std::string path = req.method == "CONNECT" ? req.path : CleanRequestPath(req.path);
  // Checked on the cleaned path before the comparison below, so that "//doc" goes to "/doc/" in
  // one redirect instead of two.
  if (redirectsToSlash(path)) return Redirect(req, WithQuery(path + "/", req));
  if (path != req.path) return Redirect(req, WithQuery(path, req));
  if (const Handler* handler = match(path)) return (*handler)(req);
  return ErrorResponse(404, "404 page not found");
}

Response Redirect(const Request& req, std::string_view location) {
  Response resp;
  resp.status = 301;
  resp.headers["Location"] = PercentEncode(location, [](unsigned char c) { return c < 0x80; });
  if (req.method == "GET" || req.method == "HEAD") {
    resp.headers["Content-Type"] = "text/html; charset=utf-8";
    resp.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return resp;
}

Handler corsMiddleware(Handler next, std::string allowedHeaders) {
  return [next = std::move(next), allowedHeaders = std::move(allowedHeaders)](const Request& req) {
    Response resp;
    if (req.method != "OPTIONS") resp = next(req);
    resp.headers.emplace("Access-Control-Allow-Origin", "*");
    resp.headers.emplace("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    resp.headers.emplace("Access-Control-Allow-Headers", allowedHeaders);
    return resp;
  };
}

}  // namespace tessaly::api
