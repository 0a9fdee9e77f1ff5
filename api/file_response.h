// A file on disk as an HTTP answer: single byte ranges, the strong validator,
// and the name a browser saves it under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/message.h"
#include "common/file.h"

namespace tessaly::api {

// The part of a body that a Range field asks for.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What a Range field value means for a body of `size` bytes: nothing (serve
// the whole body) for a value that is not one well-formed "bytes=" range,
// so several ranges, other units and bad syntax are all ignored; a range
// cut to the body's end for "bytes=a-b", "bytes=a-" and "bytes=-n"; or
// `unsatisfiable` set when the range starts past the end ("bytes=-0", any
// range of an empty body).
struct RangeRequest {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeRequest ParseRange(std::string_view value, uint64_t size);

// The Content-Disposition value for `type` ("inline", "attachment") and the
// file name `filename` (RFC 6266): a quoted ASCII form in which every byte
// outside printable ASCII, '"' and '\' is '_', and, when that differs from
// the name, filename*=UTF-8''<percent-encoded name> as well.
std::string ContentDisposition(std::string_view type, std::string_view filename);

// Whether the If-None-Match field value `wanted` names `etag` (a quoted
// entity tag; weak ones match too) or is "*".
bool NoneMatchHolds(std::string_view wanted, std::string_view etag);

// The answer for the open regular file `fd` of `size` bytes, streamed from
// disk: 200 with the whole file, or 206 with Content-Range for one
// satisfiable Range (ignored when If-Range names another validator than
// `etag`), or 416 with "Content-Range: bytes */<size>" and a plain-text
// reason. `headers` (Content-Type, Content-Disposition, ETag when `etag` is
// not empty) go on the 200 and 206 answers; every answer says
// "Accept-Ranges: bytes".
Response FileResponse(const Request& req, FileDescriptor fd, uint64_t size, std::string_view etag,
                      std::map<std::string, std::string> headers);

}  // namespace tessaly::api
