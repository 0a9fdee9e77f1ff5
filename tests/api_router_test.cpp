// Routing without sockets: request targets, path cleaning and escaping, the
// choice of pattern, the methods a route takes, redirects and the
// cross-origin wrapper.
#include <gtest/gtest.h>

#include <string>

#include "api/router.h"
#include "api/url.h"

namespace tessaly::testing {
namespace {

TEST(ApiUrlTest, ParsesRequestTargets) {
  struct Case {
    std::string method, target;
    std::string path, rawQuery;
    std::string failure;  // empty when it parses
  };
  const Case cases[] = {
      {"GET", "/a%20b/c+d?x=%20&y", "/a b/c+d", "x=%20&y", ""},
      {"GET", "/doc/%2F..%2Fx", "/doc//../x", "", ""},
      {"GET", "/docs?", "/docs", "", ""},
      {"GET", "/a?b?c", "/a", "b?c", ""},
      {"OPTIONS", "*", "*", "", ""},
      {"GET", "http://example.com:9900/docs?q=1", "/docs", "q=1", ""},
      {"GET", "http://example.com", "", "", ""},
      {"GET", "mailto:someone", "", "", ""},
      {"CONNECT", "example.com:443", "", "", ""},
      {"GET", "docs", "", "", "invalid URI for request"},
      {"GET", "/a%zz", "", "", "invalid URL escape \"%zz\""},
      {"GET", "/a%4", "", "", "invalid URL escape \"%4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Result<api::Target> target = api::ParseRequestTarget(c.method, c.target);
    // A failed result holds no target, so these rows stop before the dereferences below.
    if (!c.failure.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(target) << target.error().text();
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->rawQuery, c.rawQuery);
  }
}

// Values that cannot arrive in a header field (a NUL) are checked here.
TEST(ApiUrlTest, HostIsAHostWithAnOptionalPort) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of a literal with a NUL in it. As a plain C string,
  // "[::1\0]" would end at the NUL and test "[::1" instead. An empty host and an empty port both
  // pass; a sign in the port or a non-ASCII byte does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:9900", true},
      {"[::1]", true},
      {"[2001:db8::7]:443", true},
      {"[::ffff:1.2.3.4]", true},
      {"[::1\0]"sv, false},
      {"[::1\0\xf6]"sv, false},
      {"host\0"sv, false},
      {"[::1]:", true},
      {"[]", false},
      {":80", true},
      {"h:-1", false},
      {"h\xc3\xa4", false},
  };
  for (const auto& [host, valid] : cases) {
    EXPECT_EQ(api::IsValidHost(host), valid) << '"' << host << '"';
  }
}

TEST(ApiUrlTest, CleansAndEscapesPaths) {
  // The result starts with a slash and cannot climb above the root, so "/../a/" becomes "/a/". A
  // final slash survives, but just once: "/a//b//" becomes "/a/b/". "/doc/." ends in a dot
  // segment, not a slash, and so loses both.
  const std::pair<std::string, std::string> cleaned[] = {
      {"", "/"},
      {"/", "/"},
      {"docs", "/docs"},
      {"//docs", "/docs"},
      {"/a/../docs", "/docs"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/../a/", "/a/"},
      {"/doc/.", "/doc"},
      {"*", "/*"},
  };
  for (const auto& [path, clean] : cleaned) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api::CleanRequestPath(path), clean);
  }
  // Escaping works on bytes, so the two UTF-8 bytes of one letter become "%C3%BC". The input is a
  // decoded path: a literal '?', '#' or '%' has to be escaped, or it would be read as a delimiter
  // or an escape in the resulting URL.
  EXPECT_EQ(api::EscapePath("/a b/\xC3\xBC?#%*\"<"), "/a%20b/%C3%BC%3F%23%25%2A%22%3C");
  EXPECT_EQ(api::EscapePath("/AZaz09-_.~$&+,:;=@"), "/AZaz09-_.~$&+,:;=@");
}

// Makes a handler whose body tells which pattern was chosen. The name is captured by copy, so the
// handler does not depend on the caller's string, and the status is left at its default, which the
// tests expect to be 200.
api::Handler Named(std::string name) {
  return [name](const api::Request&) {
    api::Response resp;
    resp.body = name;
    return resp;
  };
}

// Fills in the path directly, without parsing a target, so it has to be given in decoded form;
// "/x/../a b" may hold a real space.
api::Request Req(std::string method, std::string path, std::string rawQuery = "") {
  api::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(rawQuery);
  return req;
}

// A pattern ending in a slash takes the whole subtree, one without takes that path alone. "/a" is
// redirected because just "/a/" is registered, whereas "/a/b" has a pattern of its own and is
// served.
TEST(ApiRouterTest, LongestPatternWinsAndSlashFormsRedirect) {
  api::Router router;
  // The shorter pattern goes in first, so a router that took the first match would answer "/a/b/c"
  // with a-tree instead of b-tree.
  router.Handle("/a/", Named("a-tree"));
  router.Handle("/a/b/", Named("b-tree"));
  router.Handle("/a/b", Named("b"));
  router.Handle("/c/", Named("c-tree"));
  struct Case {
    std::string path;
    int status;
    std::string bodyOrLocation;
  };
  const Case cases[] = {
      {"/a/b/c", 200, "b-tree"},  {"/a/x", 200, "a-tree"},
      {"/a/b", 200, "b"},         {"/a/b/", 200, "b-tree"},
      {"/a", 301, "/a/"},         {"/c", 301, "/c/"},
      {"/c/d/../e", 301, "/c/e"}, {"/d", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    api::Response resp = router.Serve(Req("GET", c.path));
    EXPECT_EQ(resp.status, c.status);
    // A redirect is judged by its Location, the other answers by their body.
    EXPECT_EQ(c.status == 301 ? resp.headers["Location"] : resp.body, c.bodyOrLocation);
  }

  // CONNECT paths are taken as they are.
  EXPECT_EQ(router.Serve(Req("CONNECT", "/c/d/../e")).body, "c-tree");
  // Leaving the path uncleaned does not switch off the redirect to the slash form.
  EXPECT_EQ(router.Serve(Req("CONNECT", "/a")).headers["Location"], "/a/");
}

// A path that matches a pattern with the wrong method gets 405 and the list of allowed methods; a
// path that matches none gets 404 without that list. Methods compare by exact case, so "get" is
// refused where "GET" is taken.
TEST(ApiRouterTest, AnswersMethodsARouteDoesNotTakeWith405) {
  api::Router router;
  router.Handle("/any", Named("any"));
  router.Handle("/read", {"GET", "HEAD"}, Named("read"));
  router.Handle("/tree/", {"DELETE"}, Named("tree"));
  // {id} stands for exactly one non-empty segment: "/item/7" matches, "/item/" and "/item/7/8/act"
  // do not.
  router.Handle("/item/{id}", {"DELETE"}, Named("item"));
  router.Handle("/item/{id}/act", {"POST"}, Named("act"));
  // {$} ties the pattern to the path's end, so "/list/" matches but "/list/x" is a 404 rather than
  // part of a subtree.
  router.Handle("/list/{$}", {"GET"}, Named("list"));
  router.Handle("/list", {"GET"}, Named("list"));
  struct Case {
    std::string method, path;
    int status;
    std::string body;   // the handler's name, or the router's own text
    std::string allow;  // the Allow field of a 405
  };
  const Case cases[] = {
      {"PUT", "/any", 200, "any", ""},
      {"GET", "/read", 200, "read", ""},
      {"HEAD", "/read", 200, "read", ""},
      {"POST", "/read", 405, "Method not allowed\n", "GET, HEAD"},
      {"get", "/read", 405, "Method not allowed\n", "GET, HEAD"},
      {"DELETE", "/tree/a/b", 200, "tree", ""},
      {"GET", "/tree/a", 405, "Method not allowed\n", "DELETE"},
      {"DELETE", "/item/7", 200, "item", ""},
      {"GET", "/item/7", 405, "Method not allowed\n", "DELETE"},
      {"POST", "/item/7/act", 200, "act", ""},
      {"GET", "/item/7/act", 405, "Method not allowed\n", "POST"},
      {"POST", "/item/7/8/act", 404, "404 page not found\n", ""},
      {"POST", "/item/7/act/x", 404, "404 page not found\n", ""},
      {"POST", "/item/", 404, "404 page not found\n", ""},
      {"GET", "/list/", 200, "list", ""},
      {"POST", "/list/", 405, "Method not allowed\n", "GET"},
      {"GET", "/list/x", 404, "404 page not found\n", ""},
      {"POST", "/nowhere", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    api::Response resp = router.Serve(Req(c.method, c.path));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    // Looking the field up with find lets a missing Allow count as empty, so the 200 and 404 rows
    // also check that no methods are listed.
    const auto allow = resp.headers.find("Allow");
    EXPECT_EQ(allow == resp.headers.end() ? "" : allow->second, c.allow);
  }
  // The 405 is the plain-text error answer.
  api::Response refused = router.Serve(Req("POST", "/read"));
  EXPECT_EQ(refused.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers["X-Content-Type-Options"], "nosniff");
}

// No pattern is registered: the redirect to the clean path is decided before any lookup.
TEST(ApiRouterTest, RedirectEscapesTheLocationAndTheLink) {
  api::Router router;
  api::Response resp = router.Serve(Req("GET", "/x/../a b", "q=<&>'\"\xC3\xA9"));
  EXPECT_EQ(resp.status, 301);
  // The Location escapes the path and the query's non-ASCII bytes but leaves its ASCII characters
  // alone. The link in the body instead escapes the HTML characters and keeps the non-ASCII bytes
  // as they are.
  EXPECT_EQ(resp.headers["Location"], "/a%20b?q=<&>'\"%C3%A9");
  EXPECT_EQ(resp.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(resp.body,
            "<a href=\"/a%20b?q=&lt;&amp;&gt;&#39;&#34;\xC3\xA9\">Moved Permanently</a>.\n\n");
}

TEST(ApiRouterTest, CorsWrapperAddsFieldsAndAnswersPreflight) {
  // Counts how often the wrapped handler runs; the lambda holds a reference to it.
  int calls = 0;
  api::Handler wrapped = api::corsMiddleware([&calls](const api::Request&) {
    ++calls;
    api::Response resp;
    resp.headers["Access-Control-Allow-Origin"] = "https://example.com";
    resp.body = "routed";
    return resp;
  });
  api::Response got = wrapped(Req("GET", "/x"));
  EXPECT_EQ(got.body, "routed");
  // An origin set by the handler wins over the wrapper's "*"; the two fields it left out are
  // filled in.
  EXPECT_EQ(got.headers["Access-Control-Allow-Origin"], "https://example.com");
  EXPECT_EQ(got.headers["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(got.headers["Access-Control-Allow-Headers"], "Content-Type");

  api::Response preflight = wrapped(Req("OPTIONS", "/x"));
  // Still one call, so the pre-flight was answered without reaching the handler. Its three headers
  // are the cross-origin fields alone.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.size(), 3u);
  EXPECT_EQ(preflight.headers["Access-Control-Allow-Origin"], "*");
  // Only the exact method name is a pre-flight.
  EXPECT_EQ(wrapped(Req("options", "/x")).body, "routed");
}

}  // namespace
}  // namespace tessaly::testing
