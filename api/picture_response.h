// Pictures of pages as HTTP answers: WebP for clients that accept it, JPEG
// for the others, with a validator taken from the bytes sent and kept in
// caches for good (a document's ID names its content, so its pictures never
// change).
#pragma once

#include <string>
#include <string_view>

#include "api/message.h"

namespace tessaly::api {

// Whether the Accept field value `accept` names image/webp (compared without
// regard to case) with a quality above 0. Wildcards do not count: a client
// that names no WebP gets JPEG.
bool AcceptsWebp(std::string_view accept);

// The answer for the WebP picture `webp`: 200 with image/webp, or image/jpeg
// made from it when the request does not accept WebP; ETag the quoted first
// 32 hex digits of the SHA-256 of the body, "Cache-Control: max-age=31536000,
// immutable", "Vary: Accept"; 304 without a body when If-None-Match names
// that ETag; 500 "Cannot convert the picture" when the JPEG cannot be made.
Response PictureResponse(const Request& req, const std::string& webp);

// The 404 for a picture not made yet: `message`, "Retry-After: 1" and
// "Cache-Control: no-store".
Response PictureNotYet(std::string_view message);

}  // namespace tessaly::api
