// The upload endpoint.
#include "api/server.h"

namespace tessaly::api {

Response Server::handleIngest(const Request& req) {
  if (req.method != "POST") return ErrorResponse(405, "Method not allowed");
  return ErrorResponse(500, "not implemented");
}

}  // namespace tessaly::api
