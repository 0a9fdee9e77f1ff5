// Request targets and the escaping of URL paths. Query strings: api/query.h.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::api {

struct Target {
  std::string path;      // percent escapes decoded; "*" for the server-wide form
  std::string rawQuery;  // after the first '?', as sent
};

// Splits a request target into its decoded path and its raw query. Takes the
// origin form ("/a/b?x=1"), the absolute form ("http://host/a?x=1", whose
// path may be empty), "*", and for CONNECT the authority form ("host:443",
// with an empty path). Fails on an invalid percent escape in the path and on
// any other form ("invalid URI for request").
Result<Target> ParseRequestTarget(std::string_view method, std::string_view target);

// Whether `host` has the form of a Host header's value: empty, or a host (an
// IP literal in brackets, an IPv4 address or a registered name, with percent
// escapes) with an optional ':' and port of digits.
bool IsValidHost(std::string_view host);

// `text` with every byte for which `keep` is false written as %XX (upper-case
// hex).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c));

// The path with every byte that may not stand in a URL path percent-encoded
// (upper-case hex): letters, digits, "-_.~$&+,/:;=@" are kept.
std::string EscapePath(std::string_view path);

// The canonical form that routing uses: a leading '/' added when missing,
// then cleaned lexically (no "//", "." or ".." elements), keeping a trailing
// '/' that `path` had, except for the root. "" gives "/".
std::string CleanRequestPath(std::string_view path);

}  // namespace tessaly::api
