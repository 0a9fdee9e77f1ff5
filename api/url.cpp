/*
 * Takes request targets and Host values apart and writes paths in escaped or canonical form,
 * purely by scanning text, with no name lookup and no state between calls. Small helpers each
 * judge one piece of the grammar, and the public functions combine them. A target is split while
 * still escaped and only its path is decoded afterwards, so an escaped '?' cannot start a query.
 */
#include "api/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>

#include "api/query.h"
#include "common/path.h"

namespace tessaly::api {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute URI ("http" in "http://h/p"), or nothing.
std::optional<std::string_view> SchemeOf(std::string_view target) {
  // Ends at the first colon or the first character a scheme cannot hold: "host/a" fails at '/',
  // and ":x" has an empty scheme.
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':') {
      if (i == 0) return std::nullopt;
      return target.substr(0, i);
    }
    if (!IsSchemeChar(target[i], i == 0)) return std::nullopt;
  }
  return std::nullopt;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True for empty text too, so IsValidHost accepts "host:" and a host without a port.
bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A registered name or an IPv4 address: unreserved characters, sub-delims
// and percent escapes.
bool IsRegName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both digits must lie inside the name: "%4" has size 2, which i + 2 reaches, so it is
      // refused; "%41" has size 3 and passes.
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsUnreservedOrSubDelim(name[i])) {
      return false;
    }
  }
  return true;
}

// What stands between the brackets of an IP literal: an IPv6 address
// without a zone, or "v" hex digits "." and a version-specific part.
bool IsIpLiteral(std::string_view literal) {
  if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
    const size_t dot = literal.find('.');
    // Refuses "v.x", which has no version digits, and "v1.", which has nothing after the dot.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
    if (!std::all_of(literal.begin() + 1, literal.begin() + dot, IsHexDigit)) return false;
    return std::all_of(literal.begin() + dot + 1, literal.end(),
                       [](char c) { return IsUnreservedOrSubDelim(c) || c == ':'; });
  }
  // inet_pton reads a C string and would stop at a NUL byte, so the characters are checked first;
  // the check also refuses the '%' of a zone.
  if (!std::all_of(literal.begin(), literal.end(),
                   [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; })) {
    return false;
  }
  in6_addr address;
  return ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(host.substr(1, close - 1))) return false;
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && IsDigits(rest.substr(1));
  }
  // Outside brackets the first colon ends the host, so a bare "::1" is an empty name with the port
  // ":1" and fails.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) port = host.substr(colon + 1);
  return IsRegName(host.substr(0, colon)) && IsDigits(port);
}

Result<Target> ParseRequestTarget(std::string_view method, std::string_view target) {
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (method == "CONNECT" && !rest.starts_with('/')) {
    // host:port: nothing but an authority.
    return out;
  }
  const bool absolute = !rest.starts_with('/');
  if (absolute) {
    auto scheme = SchemeOf(rest);
    if (!scheme) return Fail("invalid URI for request");
    rest.remove_prefix(scheme->size() + 1);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (absolute) {
    // An absolute URI: skip the authority, keep what follows as the path;
    // a scheme without "//" leaves an opaque part and an empty path.
    if (!rest.starts_with("//")) return out;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = UnescapePath(rest);
  if (!path) return tessaly::unexpected(path.error());
  out.path = std::move(*path);
  return out;
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift gives an index from 0 to 15: byte 0xC3 becomes "%C3". A negative
    // char would index before the table.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Expects a decoded path: '%' is not kept, so "a%20b" would become "a%2520b".
std::string EscapePath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  std::string cleaned = CleanPath(rooted);
  // The root already ends in '/', so "/a/../" gives "/", while "/a/b/../" gives "/a/".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace tessaly::api
