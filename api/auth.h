// Bearer-token access to the API, for a service that should answer only its
// owner.
#pragma once

#include <string>
#include <string_view>

#include "api/router.h"

namespace tessaly::api {

// Whether the Authorization field value `authorization` is "Bearer <token>"
// (scheme without regard to case) for exactly `token`. The tokens are
// compared in time that does not depend on where they differ.
bool HasBearerToken(std::string_view authorization, std::string_view token);

// Passes a request to `next` when it carries the bearer token `token` (for
// "/events" alone, also when its query's first `token` is `token`, compared
// the same way, as a page's event stream cannot send header fields), or
// asks for the page itself ("/" and its scripts below "/app/") or "/health";
// answers every other request 401 with "WWW-Authenticate: Bearer" and a
// plain-text reason, without calling `next`. Pre-flights are answered before this runs
// (corsMiddleware). The token is never logged.
Handler bearerAuth(std::string token, Handler next);

}  // namespace tessaly::api
