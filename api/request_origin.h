// Who may talk to the service: the host names a request may be addressed to,
// and the web origins whose pages may call it.
//
// Two guards sit in front of the routes. The host guard refuses requests
// addressed to a name the service does not know, which is how a page that
// rebinds its own DNS name to this machine would reach it. The origin guard
// refuses requests that a page of another origin sends from the user's
// browser; without it, any site the user opens could read and change the
// archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "common/error.h"

namespace tessaly::api {

// A web origin: scheme, host and port, lower-cased, with the scheme's
// default port filled in ("http://localhost:9900", "https://example.org:443").
struct WebOrigin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  unsigned port = 0;

  bool operator==(const WebOrigin&) const = default;
};

// Reads an Origin value or a setting's entry: "scheme://host[:port]" with
// nothing after it (a single trailing '/' is tolerated in settings). Fails on
// "null", a missing scheme or host, a bad port, or a path.
Result<WebOrigin> ParseWebOrigin(std::string_view text);

// The host part of a valid Host value (api/url.h IsValidHost), lower-cased,
// with the brackets of an IPv6 literal kept, and its port; the port is
// nothing when the value has none.
struct HostAndPort {
  std::string host;
  std::optional<unsigned> port;
};
HostAndPort SplitHost(std::string_view hostHeader);

struct OriginRules {
  // Host names a request may name besides IP literals, "localhost" and names
  // under ".localhost": this machine's name (with and without ".local") and
  // the listed ones. Compared without regard to case.
  std::string machineName;
  std::vector<std::string> listedHosts;
  // Origins whose pages may call the service besides its own.
  std::vector<WebOrigin> listedOrigins;
  // When set, the bearer token is the gate for pages of other origins, as
  // for every other client, and the origin guard lets them through.
  bool tokenRequired = false;
};

// Whether `host` (the host part of a Host value, as SplitHost gives it) is
// one the service answers to under `rules`.
bool IsKnownHost(std::string_view host, const OriginRules& rules);

// Passes a request to `next` unless its Host names a host that IsKnownHost
// refuses: that is answered 421 "Unknown host name <host>: ..." without
// calling `next`. A request without Host (HTTP/1.0) passes.
Handler hostGuard(OriginRules rules, Handler next);

// Passes a request to `next` unless it carries an Origin that is neither the
// service's own (scheme "http" with the host and port of the request's
// Host) nor listed: that is answered 403 "Requests from other origins are
// not allowed: ..." without calling `next`, so nothing it asks for is read
// or changed. Does nothing when a token is required (the token is then the
// gate). Pre-flights are answered before this runs (corsMiddleware).
Handler originGuard(OriginRules rules, Handler next);

}  // namespace tessaly::api
