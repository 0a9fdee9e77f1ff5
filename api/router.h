// Routing: a plain function from a parsed request to its answer, with no
// sockets involved, so that paths, redirects and headers can be tested alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/message.h"

namespace tessaly::api {

using Handler = std::function<Response(const Request& req)>;

// Maps paths to handlers. A pattern that ends in '/' matches every path that
// begins with it; any other pattern matches exactly its own path; the longest
// match wins. Methods are not restricted.
//
// Before a handler runs, Serve answers on its own, looking at the decoded
// path (Request::path):
// - 301 to the path with '/' added when only that form has a route
//   ("/doc" -> "/doc/");
// - 301 to the cleaned path (CleanRequestPath) when the path is not clean
//   ("//docs", "/a/../docs"), whether or not the cleaned path has a route;
//   CONNECT requests are not cleaned;
// - 404 "404 page not found" when no pattern matches.
// Redirects keep the query string.
//
// Handle is for setting up; once the routes are in, Serve may run on many
// threads at once.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  Response Serve(const Request& req) const;

 private:
  const Handler* match(std::string_view path) const;  // nullptr when none
  bool redirectsToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes;
};

// A 301 answer with `location` (bytes outside ASCII percent-encoded). For GET
// and HEAD it has "Content-Type: text/html; charset=utf-8" and the body
// <a href="LOCATION">Moved Permanently</a>. and two line feeds, with the
// location HTML-escaped; for other methods no body.
Response Redirect(const Request& req, std::string_view location);

// Adds "Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET,
// POST, OPTIONS" and "Access-Control-Allow-Headers: <allowedHeaders>" to
// every answer (unless the handler set the field itself), and answers an
// OPTIONS request, whatever its path, with 200 and an empty body without
// calling `next`.
Handler corsMiddleware(Handler next, std::string allowedHeaders = "Content-Type");

}  // namespace tessaly::api
