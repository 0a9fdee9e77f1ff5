// The request and response values that pass between the HTTP connection and
// the handlers.
//
// The connection parses a request's line and headers into a Request and calls
// the handler before it has read any of the body; the handler returns a
// Response, which the connection then writes. Handlers never see a socket:
// the body, when a handler wants it, is read through Request::body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/body_pieces.h"
#include "common/error.h"
#include "common/file.h"

namespace tessaly::api {

// The body of one request, read from the connection on demand.
//
// This is how a handler streams an upload: it calls Read until it returns 0,
// and may stop at any point. The framing (Content-Length or chunked transfer
// coding) is decoded here, so Read gives the body's own bytes only, with no
// size limit. A request without a body reads as empty at once.
//
// When the client asked for "Expect: 100-continue", the interim answer
// "HTTP/1.1 100 Continue" is sent on the first call to Read, so a client that
// waits for it starts sending only once a handler wants the body.
//
// A handler that does not read the body to its end leaves the rest to the
// connection: after the handler returns, a short rest (up to 256 KiB) is read
// and dropped so that the connection can carry the next request; a longer
// rest, an unanswered 100-continue or a failed read closes the connection
// after the answer, with "Connection: close".
//
// A BodyReader belongs to the connection's thread and lives until the
// handler returns; it is not for use from other threads or after that.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Blocks until some of the body has arrived, copies up to buffer.size() of
  // it into `buffer` and returns how many bytes that was (at least one when
  // the buffer is not empty); returns 0 once the whole body has been read.
  // Fails when the connection ends before the body does ("unexpected EOF"),
  // when the chunked framing is broken, or on a socket error; every later
  // call then returns the same failure.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;

  // The length the request declared with Content-Length; nothing for a
  // chunked body.
  virtual std::optional<uint64_t> ContentLength() const = 0;
};

// Request header fields in the order they arrived, names as sent.
class RequestHeaders {
 public:
  void Add(std::string name, std::string value);

  // The value of the first field called `name` (compared without regard to
  // ASCII case), or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;

  // Every value of the fields called `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields; }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Request {
  std::string method;  // as sent, case kept: "GET", "POST", ...
  std::string target;  // the request target as sent: "/doc/x?y=1", "*"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  RequestHeaders headers;
  std::string path;      // the target's path, percent escapes decoded
  std::string rawQuery;  // the text after the first '?', not decoded
  // The body; set for every request the server routes, never owned here.
  BodyReader* body = nullptr;
  // Whether the client has hung up (closed its side of the connection), so
  // that nobody waits for the answer any more; set by the connection, for
  // use while the handler runs on its thread. Unset: never.
  std::function<bool()> clientGone;
};

// A body streamed from an open file: `length` bytes from `offset`, read
// from disk while the answer is written, never held in memory as a whole.
// The descriptor is shared so that a Response stays copyable; it closes
// with the last copy.
struct FileBody {
  std::shared_ptr<const FileDescriptor> fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A body of news that goes on for as long as the connection lasts, sent
// while the connection waits without a thread of its own (api/feeds.h):
// after the head, Next is called at once, then whenever wakeFd has become
// readable or the time the last Next asked for has come, and what it gives
// is sent. Next runs on the feeds' one thread for every connection, so it
// must never block; it is never called again once it has ended the feed or
// the client has gone.
class Feed {
 public:
  using Clock = std::chrono::steady_clock;

  struct Turn {
    std::string text;       // to send now; may be empty
    Clock::time_point due;  // when to call Next at the latest
    bool end = false;       // the feed is over: the connection closes after `text`
  };

  virtual ~Feed() = default;
  // Readable while there is news for Next to take.
  virtual int wakeFd() const = 0;
  virtual Turn Next(Clock::time_point now) = 0;
};

// Sends a produced body's bytes at once, blocking while the client is slow
// to read them; false once the client is gone, and every later call too.
using BodyWriter = std::function<bool(std::string_view bytes)>;

struct Response {
  int status = 200;
  // Header fields by name. The connection adds Date and Content-Length,
  // "Content-Type: text/plain; charset=utf-8" for a body without a
  // Content-Type, and Connection when it is needed; "Connection: close" set
  // here closes the connection after the answer.
  std::map<std::string, std::string> headers;
  // The body is `body` followed by `pieces`, left out on the wire for HEAD
  // but still counted in Content-Length. `pieces` holds bytes that others
  // keep, such as documents' serialised forms, which the connection writes
  // from where they are with gathered writes (api/body_pieces.h).
  std::string body;
  BodyPieces pieces;
  // When set, the body is this part of a file instead of `body` and `pieces`. A file that
  // ends before `length` bytes were sent closes the connection.
  std::optional<FileBody> file;
  // When set, the body is this feed's news, for as long as it goes on: the
  // head goes out without Content-Length and with "Connection: close", then
  // the connection is handed to the feeds, which call the feed without
  // holding a thread for it. A HEAD request gets the head only, and the
  // feed is never called.
  std::shared_ptr<Feed> feed;
  // When set, the body is what this writes, made as it is sent: the head
  // goes out without Content-Length and with "Connection: close", then this
  // runs on the connection's thread, which it holds until it returns, and
  // the connection closes. For a long download made piece by piece (an
  // export), whose memory the client's pace bounds. A HEAD request gets the
  // head only, and this never runs.
  std::function<void(const BodyWriter& write)> produce;
  // Runs on the connection's thread once the answer has been written, or
  // failed to be (the client may be gone). For cleanups such as removing
  // temporary files that the answer no longer needs.
  std::function<void()> afterWrite;
};

// The plain-text error answer: `status`, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", and `message` with a
// line feed as the body.
Response ErrorResponse(int status, std::string_view message);

// A 200 answer with "Content-Type: application/json" and `json` followed by a
// line feed as the body.
Response JsonResponse(std::string json);

}  // namespace tessaly::api
