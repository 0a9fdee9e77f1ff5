// Routing: a plain function from a parsed request to its answer, with no
// sockets involved, so that paths, methods, redirects and headers can be
// tested alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"

namespace tessaly::api {

using Handler = std::function<Response(const Request& req)>;

// Maps paths to handlers, each for a set of methods. A pattern is one of:
// - a path ("/find"), which matches exactly that path;
// - a path ending in '/' ("/file/"), which matches every path that begins
//   with it, unless it ends in "{$}" ("/trash/{$}"), when it matches only
//   the path without the "{$}";
// - a path with whole elements written "{name}" ("/doc/{id}/analyze"), each
//   of which matches one non-empty element.
// A path is matched first exactly, then by the patterns with elements
// ("{name}"), in the order they were added, then by the longest '/' pattern.
//
// Before a handler runs, Serve answers on its own, looking at the decoded
// path (Request::path):
// - 301 to the path with '/' added when only that form has a route
//   ("/doc" -> "/doc/");
// - 301 to the cleaned path (CleanRequestPath) when the path is not clean
//   ("//docs", "/a/../docs"), whether or not the cleaned path has a route;
//   CONNECT requests are not cleaned;
// - 404 "404 page not found" when no pattern matches;
// - 405 "Method not allowed", with Allow listing the route's methods, when
//   the pattern that matches does not take the request's method.
// Redirects keep the query string.
//
// Handle is for setting up; once the routes are in, Serve may run on many
// threads at once.
class Router {
 public:
  // Routes `pattern` for every method.
  void Handle(std::string pattern, Handler handler);
  // Routes `pattern` for `methods` only, named as sent ("GET", "HEAD").
  void Handle(std::string pattern, std::vector<std::string> methods, Handler handler);

  Response Serve(const Request& req) const;

 private:
  struct Route {
    enum class Kind { kExact, kElements, kSubtree };
    Kind kind;
    std::string path;                  // the pattern without "{$}"
    std::vector<std::string> methods;  // empty: every method
    Handler handler;
  };

  const Route* match(std::string_view path) const;  // nullptr when none
  bool redirectsToSlash(std::string_view path) const;

  std::vector<Route> routes;
};

// A 301 answer with `location` (bytes outside ASCII percent-encoded). For GET
// and HEAD it has "Content-Type: text/html; charset=utf-8" and the body
// <a href="LOCATION">Moved Permanently</a>. and two line feeds, with the
// location HTML-escaped; for other methods no body.
Response Redirect(const Request& req, std::string_view location);

// The router's 405: "Method not allowed" as ErrorResponse has it, with
// "Allow: <methods>" joined by ", ".
Response MethodNotAllowed(const std::vector<std::string>& methods);

// Adds "Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET,
// POST, OPTIONS" and "Access-Control-Allow-Headers: <allowedHeaders>" to
// every answer (unless the handler set the field itself), and answers an
// OPTIONS request, whatever its path, with 200 and an empty body without
// calling `next`.
Handler corsMiddleware(Handler next, std::string allowedHeaders = "Content-Type");

}  // namespace tessaly::api
