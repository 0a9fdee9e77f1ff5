// One HTTP/1.1 connection: read a request, answer it, write the answer, and
// go on with the next one unless the connection is to close.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "api/router.h"

namespace tessaly::api {

// Most bytes that a request line and its header fields may take together;
// more is answered with 431.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// Serves requests on a connected socket one after another, with blocking
// reads and writes and no time-outs, until the client closes the
// connection, a request or an answer asks for it to close (HTTP/1.0 without
// keep-alive, "Connection: close"), a request cannot be parsed, or the
// socket fails.
// Every answer carries Date and Content-Length; HEAD answers carry no body.
// A file body (Response::file) is read from disk piece by piece as it is
// sent; when the file ends early the connection closes mid-answer. A
// streamed body (Response::stream) goes without Content-Length, with
// "Connection: close", written by the handler's stream on this thread until
// it returns; then the connection closes.
//
// `handler` gets every request except the server-wide "OPTIONS *", which is
// answered 200 with an empty body here. A request that cannot be parsed is
// answered "400 Bad Request" (431 for a header over kMaxHeaderBytes, 501 for
// an unknown transfer coding, 417 for an unknown expectation), in plain text,
// without calling the handler, and the connection is closed. Answers that
// cannot be written are dropped. A handler that throws is logged as
// "http: panic serving <client>: <what>" and its connection dropped without
// an answer.
//
// A header field Host that is not a host with an optional port (IsValidHost)
// is answered 400 "malformed Host header"; one missing from an HTTP/1.1
// request, 400 "missing required Host header".
//
// Memory: the read buffer grows only as far as a head needs and is let go once
// the head is parsed, so a connection waiting for its next request holds a
// few hundred bytes of it. A large head's buffer is mapped from the system on
// its own, so its memory goes back to the system once the head is parsed or
// the connection ends; nothing here changes how the process allocates.
//
// Before returning, a connection that the server ends is shut down for
// sending and what the client still sends is read for a short while, so the
// client gets to read the last answer; the caller then closes the socket.
//
// The first form reads and writes the descriptor itself; the second serves
// an Asio socket's descriptor the same way.
void ServeConnection(int socketFd, const Handler& handler);
void ServeConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler);

// The Date header's form of `t`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The text of a failure from Asio or Beast: strerror's text with a
// lower-case first letter for system errors, the library's message otherwise.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace tessaly::api
