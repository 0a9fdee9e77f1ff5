// Decoding of a URL's query string ("a=1&b=two+words&c=%2F") into its pairs.
//
// The form reader fails on any malformed pair; the search endpoint skips the
// malformed pairs and uses the rest. Both use ParseQuery and differ only in
// what they do with QueryParam::error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::api {

// One pair of a query string.
struct QueryParam {
  std::string key;    // decoded; the raw text of the key when `error` is set
  std::string value;  // decoded; the raw text of the value when `error` is set
  // Set when the pair cannot be decoded: "invalid semicolon separator in query"
  // when it holds a ';', or "invalid URL escape \"%zz\"" (the first bad escape,
  // of the key before the value) for a '%' not followed by two hex digits.
  std::optional<Error> error;
};

// Splits `raw` (the text after the '?', without it) at each '&' and decodes
// every pair in order: the key is the text before the first '=', the value the
// text after it (empty without '='); '+' becomes a space and %XX the byte XX.
// Empty pairs ("a=1&&b=2") are skipped. Never fails: malformed pairs carry
// their error.
std::vector<QueryParam> ParseQuery(std::string_view raw);

// The failure that reading a form reports for a query string: the semicolon
// error when any pair holds a ';', else the first pair's escape error, else
// success.
Status QueryStatus(const std::vector<QueryParam>& params);

// `raw` decoded as one query component: '+' becomes a space, %XX the byte XX.
// Fails with "invalid URL escape \"%zz\"" at the first bad escape.
Result<std::string> UnescapeQueryComponent(std::string_view raw);

// The same for a URL path, where '+' stays as it is.
Result<std::string> UnescapePath(std::string_view raw);

// `text` in double quotes, with \" and \\ escaped, control and other
// unprintable characters written as \n, \t, \x01, \u00a0 and the like, and
// each byte that is not valid UTF-8 as \xNN; printable characters unchanged.
// Used for quoting client-sent text in error messages.
std::string QuoteText(std::string_view text);

}  // namespace tessaly::api
