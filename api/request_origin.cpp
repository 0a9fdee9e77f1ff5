/*
 * Decides from the Host and Origin headers whether a request goes on to the next handler.
 * SplitHost takes apart both the Host value and the authority of an origin, so the two come out
 * lower-cased alike and can be compared directly. hostGuard asks IsKnownHost about the name alone,
 * while originGuard compares scheme, host and port. Each guard keeps its own copy of the rules in
 * the handler it returns, so later changes to the caller's rules have no effect.
 */
#include "api/request_origin.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>

#include "api/url.h"
#include "common/text.h"

namespace tessaly::api {
namespace {

// Changes only A to Z, whatever the locale, and keeps the length, which ParseWebOrigin relies on
// when it compares sizes.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The whole text must be a number: "80a" stops from_chars before the end and gives nothing, as do
// "" and "65536".
std::optional<unsigned> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Other schemes have no default here, so ParseWebOrigin accepts them only with an explicit port.
std::optional<unsigned> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool IsIpLiteralHost(std::string_view host) {
  // SplitHost keeps the brackets of an IPv6 literal, but make_address expects the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

Result<WebOrigin> ParseWebOrigin(std::string_view text) {
  const std::string shown = "\"" + EscapeControl(text) + "\"";
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("not an origin: " + shown);
  std::string_view authority = text.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty() || !IsValidHost(authority)) return Fail("not an origin: " + shown);
  WebOrigin origin;
  origin.scheme = AsciiLower(text.substr(0, sep));
  HostAndPort split = SplitHost(authority);
  // SplitHost gives no port both when there is none and when it cannot be read; the lengths tell
  // these apart. "localhost:" is longer than its host "localhost" yet has no port, so it fails
  // instead of getting the scheme's default.
  const bool portGiven = authority.size() > split.host.size();
  if (split.host.empty() || (portGiven && !split.port)) return Fail("not an origin: " + shown);
  origin.host = std::move(split.host);
  const std::optional<unsigned> port = split.port ? split.port : DefaultPort(origin.scheme);
  if (!port) return Fail("not an origin (no port): " + shown);
  origin.port = *port;
  return origin;
}

HostAndPort SplitHost(std::string_view hostHeader) {
  HostAndPort out;
  size_t hostEnd = hostHeader.size();
  // The colons inside brackets belong to the address. In "[::1]:9900" the host ends after the ']'
  // at index 5, where the ':' introduces port 9900.
  if (hostHeader.starts_with('[')) {
    const size_t close = hostHeader.find(']');
    hostEnd = close == std::string_view::npos ? hostHeader.size() : close + 1;
  } else if (const size_t colon = hostHeader.find(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  out.host = AsciiLower(hostHeader.substr(0, hostEnd));
  if (hostEnd < hostHeader.size() && hostHeader[hostEnd] == ':') {
    out.port = ParsePort(hostHeader.substr(hostEnd + 1));
  }
  return out;
}

bool IsKnownHost(std::string_view host, const OriginRules& rules) {
  if (host.ends_with('.')) host.remove_suffix(1);  // the absolute form of a name
  if (IsIpLiteralHost(host)) return true;
  auto is = [host](std::string_view name) { return boost::beast::iequals(host, name); };
  constexpr std::string_view kLocalSuffix = ".localhost";
  // The length test keeps a bare ".localhost", with no label before the dot, from matching the
  // suffix.
  if (is("localhost") ||
      (host.size() > kLocalSuffix.size() &&
       boost::beast::iequals(host.substr(host.size() - kLocalSuffix.size()), kLocalSuffix))) {
    return true;
  }
  // Without the empty check, an unset machine name would let through an empty host and the host
  // ".local".
  if (!rules.machineName.empty() && (is(rules.machineName) || is(rules.machineName + ".local"))) {
    return true;
  }
  for (const std::string& listed : rules.listedHosts) {
    if (is(listed)) return true;
  }
  return false;
}

Handler hostGuard(OriginRules rules, Handler next) {
  return [rules = std::move(rules), next = std::move(next)](const Request& req) {
    const std::optional<std::string_view> host = req.headers.Get("Host");
    if (!host || host->empty()) return next(req);
    const HostAndPort split = SplitHost(*host);
    if (IsKnownHost(split.host, rules)) return next(req);
    return ErrorResponse(421, "Unknown host name " + split.host +
                                  ": this service answers to localhost, IP addresses, this "
                                  "machine's name and the names listed in TESSALY_HOSTS");
  };
}

Handler originGuard(OriginRules rules, Handler next) {
  return [rules = std::move(rules), next = std::move(next)](const Request& req) {
    const std::optional<std::string_view> sent = req.headers.Get("Origin");
    if (!sent || rules.tokenRequired) return next(req);
    const Result<WebOrigin> origin = ParseWebOrigin(*sent);
    if (origin) {
      const HostAndPort own = SplitHost(req.headers.Get("Host").value_or(""));
      if (origin->scheme == "http" && origin->host == own.host &&
          origin->port == own.port.value_or(80)) {
        return next(req);
      }
      for (const WebOrigin& listed : rules.listedOrigins) {
        if (*origin == listed) return next(req);
      }
    }
    // An Origin that does not parse also ends here, so "null" is refused.
    return ErrorResponse(403,
                         "Requests from other origins are not allowed: " + EscapeControl(*sent) +
                             " is not this service's origin nor listed in TESSALY_ORIGINS");
  };
}

}  // namespace tessaly::api
