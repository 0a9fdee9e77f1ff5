// One HTTP/1.1 connection: read a request, answer it, write the answer, and
// go on with the next one unless the connection is to close.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/message.h"
#include "api/router.h"
#include "common/file.h"

namespace tessaly::api {

// Most bytes that a request line and its header fields may take together;
// more is answered with 431.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// What becomes of a connection once Connection::Serve returns.
struct Served {
  enum class Next {
    kWait,   // every request that came is answered, or the next head has
             // come in part: wait for the next bytes
    kYield,  // the next request has come, but others wait for a thread:
             // serve it after them
    kClose,  // the connection is done: close it
    kFeed,   // the answer's head is sent, and its body is `feed`
  };
  Next next = Next::kClose;
  std::shared_ptr<Feed> feed;
};

// One HTTP/1.1 connection from its accept to its close: its socket, and
// what it keeps between its turns on a thread (bytes read ahead, a head that
// has come in part). Used by one thread at a time.
class Connection {
 public:
  explicit Connection(FileDescriptor socket);
  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket.get(); }
  // The socket, which the connection no longer closes.
  FileDescriptor TakeSocket() { return std::move(socket); }

  // Serves the requests that have come, one after another: reads a
  // request's head, checks it (CheckHead), routes it to `handler`, writes
  // the answer (SerializeHead and the body), and goes on while requests
  // come, with no time-outs. A head is read only as far as its bytes have
  // come within a few milliseconds; the body, when the handler reads it,
  // and the answer block until they are through.
  //
  // kWait when every request that came was answered and none followed
  // within a few milliseconds, or when the next head has come in part (kept
  // here): the caller waits for the socket to be readable and calls again.
  // kClose when the connection is done: the client closed it, a request or
  // an answer asked for it to close (HTTP/1.0 without keep-alive,
  // "Connection: close"), a request was rejected, or the socket failed; the
  // caller then closes it. kFeed when the answer is a feed (Response::feed):
  // its head is sent, without Content-Length and with "Connection: close",
  // and the caller sends the feed from then on (api/feeds.h). Every other
  // answer carries Date and Content-Length; HEAD answers carry no body. A
  // file body (Response::file) is read from disk piece by piece as it is
  // sent; when the file ends early the connection closes mid-answer.
  //
  // `handler` gets every request except the server-wide "OPTIONS *", which
  // is answered 200 with an empty body here. A head that cannot be parsed is
  // answered "400 Bad Request" (431 for a head over kMaxHeaderBytes), one
  // that CheckHead rejects as it says, in plain text, without calling the
  // handler, and the connection is closed. Answers that cannot be written
  // are dropped. A handler that throws is logged as "http: panic serving
  // <client>: <what>" and its connection dropped without an answer.
  //
  // Memory: the read buffer grows only as far as a head needs and is let go
  // once the head is parsed, so a connection waiting for its next request
  // holds a few hundred bytes of it. A large head's buffer is mapped from
  // the system on its own, so its memory goes back to the system once the
  // head is parsed or the connection ends; nothing here changes how the
  // process allocates.
  //
  // Before returning kClose, a connection that the server ends is shut down
  // for sending and what the client still sends is read for a short while,
  // so the client gets to read the last answer.
  //
  // Fairness: while `othersWaiting` says other connections wait for a
  // thread, the connection waits for no bytes: after each answer it returns
  // kYield when its next request has come, else kWait.
  Served Serve(const Handler& handler, const std::function<bool()>& othersWaiting = nullptr);

 private:
  struct Progress;  // the read buffer and a head read in part

  FileDescriptor socket;
  std::unique_ptr<Progress> progress;
};

// The server's own answer to a request that is not passed on: `status` with
// `body` in plain text, in HTTP/1.1, and the connection closes after it.
struct Rejection {
  int status = 400;
  std::string body;
};

// Whether a parsed head may go to the handler, or how it is rejected:
// - a target that ParseRequestTarget refuses: 400 "400 Bad Request";
// - no Host in HTTP/1.1 (but for CONNECT): 400 "400 Bad Request: missing
//   required Host header"; two or more: "... too many Host headers"; one
//   that is not a host with an optional port (IsValidHost): "... malformed
//   Host header";
// - a Transfer-Encoding other than one "chunked": 501 "Unsupported transfer
//   encoding";
// - an Expect other than "100-continue": 417 with no body.
// Reads only method, target, version and headers.
std::optional<Rejection> CheckHead(const Request& req);

// The head of the answer `resp` to a request of HTTP version `version` (10
// or 11): the status line, resp's header fields but those the connection
// writes itself (Date, Content-Length, Connection, Transfer-Encoding), then
// "Date: <date>", Content-Length (the length of the body and its pieces
// together, or of the file; none for a feed or a status without a body:
// 1xx, 204, 304),
// "Content-Type: text/plain; charset=utf-8" for a body without one, and
// Connection when the version's default is not what `keepAlive` says, and
// the empty line.
std::string SerializeHead(const Response& resp, int version, bool keepAlive, std::string_view date);

// The Date header's form of `t`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The text of a failure from Asio or Beast: strerror's text with a
// lower-case first letter for system errors, the library's message otherwise.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace tessaly::api
