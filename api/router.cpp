/*
 * Picks the handler for a request by its path and then checks the method. Handle sorts each
 * pattern into one of three kinds, and match tries exact paths first, then element patterns, then
 * the longest subtree. Serve first redirects a path that is not in its clean form or lacks a
 * registered final slash, so except for CONNECT a handler is reached only with a path that
 * cleaning leaves unchanged. corsMiddleware wraps a Handler from outside and knows nothing of
 * routes.
 */
#include "api/router.h"

#include <algorithm>

#include "api/url.h"

namespace tessaly::api {
namespace {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Works in a single pass over the input, so the '&' of an entity just written is not escaped
  // again.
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
  // The query is still in the encoded form the client sent, so it is appended as it is; escaping
  // it again would change its meaning.
  if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
  return url;
}

// Whether `pattern` matches `path` element by element, "{name}" matching
// any non-empty element.
bool MatchesElements(std::string_view pattern, std::string_view path) {
  for (;;) {
    // Searching from index 1 keeps each element's leading '/': "/page/{id}" is compared as
    // "/page", then "/{id}".
    const size_t patternEnd = pattern.find('/', 1), pathEnd = path.find('/', 1);
    const std::string_view want = pattern.substr(0, patternEnd), got = path.substr(0, pathEnd);
    const bool wildcard = want.starts_with("/{") && want.ends_with('}');
    // A lone "/" is an empty element, which a wildcard refuses; that is why at least 2 characters
    // are needed.
    if (wildcard ? got.size() < 2 || !got.starts_with('/') : want != got) return false;
    if (patternEnd == std::string_view::npos || pathEnd == std::string_view::npos) {
      // At least one side has ended here, so the two are equal only if both have. "/page/{id}"
      // thus matches "/page/x" but not "/page/x/".
      return patternEnd == pathEnd;
    }
    pattern.remove_prefix(patternEnd);
    path.remove_prefix(pathEnd);
  }
}

std::string Join(const std::vector<std::string>& methods) {
  std::string text;
  for (const std::string& method : methods) text += (text.empty() ? "" : ", ") + method;
  return text;
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  Handle(std::move(pattern), {}, std::move(handler));
}

void Router::Handle(std::string pattern, std::vector<std::string> methods, Handler handler) {
  Route route{Route::Kind::kExact, std::move(pattern), std::move(methods), std::move(handler)};
  // Must come before the search for '{', which this ending would also satisfy. Dropping the last 3
  // characters turns "/{$}" into "/", and the kind stays exact.
  if (route.path.ends_with("/{$}")) {
    route.path.resize(route.path.size() - 3);
  } else if (route.path.find('{') != std::string::npos) {
    route.kind = Route::Kind::kElements;
  } else if (route.path.ends_with('/')) {
    route.kind = Route::Kind::kSubtree;
  }
  std::erase_if(routes, [&route](const Route& r) { return r.path == route.path; });
  routes.push_back(std::move(route));
}

// The pointer returned leads into routes, so it must not be kept across a call of Handle, which
// changes that vector.
const Router::Route* Router::match(std::string_view path) const {
  for (const Route& route : routes) {
    if (route.kind == Route::Kind::kExact && route.path == path) return &route;
  }
  for (const Route& route : routes) {
    // Among element patterns the first in the list wins, so their order matters when two can match
    // the same path.
    if (route.kind == Route::Kind::kElements && MatchesElements(route.path, path)) return &route;
  }
  const Route* best = nullptr;
  for (const Route& route : routes) {
    // A subtree's path ends in '/', so "/app/" covers "/app/x" but neither "/app" nor "/apple".
    if (route.kind == Route::Kind::kSubtree && path.starts_with(route.path) &&
        (best == nullptr || route.path.size() > best->path.size())) {
      best = &route;
    }
  }
  return best;
}

bool Router::redirectsToSlash(std::string_view path) const {
  if (path.empty() || path.ends_with('/')) return false;
  const Route* own = match(path);
  // An exact or element route for the path itself takes precedence over the redirect. A subtree
  // does not: with "/" and "/app/" registered, "/app" is matched by "/" and is still redirected to
  // "/app/".
  if (own != nullptr && own->kind != Route::Kind::kSubtree) return false;
  const std::string withSlash = std::string(path) + "/";
  return std::any_of(routes.begin(), routes.end(), [&withSlash](const Route& route) {
    return route.kind != Route::Kind::kElements && route.path == withSlash;
  });
}

Response Router::Serve(const Request& req) const {
  std::string path = req.method == "CONNECT" ? req.path : CleanRequestPath(req.path);
  // Tests the cleaned path, so a request that needs both cleaning and a slash gets there in one
  // redirect.
  if (redirectsToSlash(path)) return Redirect(req, WithQuery(path + "/", req));
  if (path != req.path) return Redirect(req, WithQuery(path, req));
  const Route* route = match(path);
  if (route == nullptr) return ErrorResponse(404, "404 page not found");
  // An empty list admits every method. The method plays no part in choosing the route, so a
  // mismatch ends in 405 and no other route is tried.
  if (!route->methods.empty() &&
      std::find(route->methods.begin(), route->methods.end(), req.method) == route->methods.end()) {
    return MethodNotAllowed(route->methods);
  }
  return route->handler(req);
}

Response MethodNotAllowed(const std::vector<std::string>& methods) {
  Response resp = ErrorResponse(405, "Method not allowed");
  resp.headers["Allow"] = Join(methods);
  return resp;
}

Response Redirect(const Request& req, std::string_view location) {
  Response resp;
  resp.status = 301;
  // Keeps the header ASCII: bytes from 0x80 up, which a raw query may hold, are percent-encoded.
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
    // OPTIONS is answered here with an empty response, so next never sees a pre-flight and needs
    // no route for it.
    if (req.method != "OPTIONS") resp = next(req);
    // Uses emplace and not assignment, so that a value next has already set is kept.
    resp.headers.emplace("Access-Control-Allow-Origin", "*");
    resp.headers.emplace("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    resp.headers.emplace("Access-Control-Allow-Headers", allowedHeaders);
    return resp;
  };
}

}  // namespace tessaly::api
