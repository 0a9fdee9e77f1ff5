// A connection of the real server over a socket pair, given any bytes as
// what the client sends (then the end of its input). Property: what comes
// back is a sequence of well-formed answers and nothing else: a status line,
// header fields without stray line breaks, Date and a Content-Length that
// matches the body (none after HEAD), and no answer after one that said
// "Connection: close".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "api/connection.h"
#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_service.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool StartsAnswer(std::string_view rest) {
  return rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 ");
}

// Checks the answers in `out` from the start; returns whether they are
// well-formed to the end.
bool WellFormed(std::string_view out) {
  if (out.empty()) return true;
  if (!StartsAnswer(out)) return false;
  const size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  const std::string_view head = out.substr(0, headEnd + 2);
  std::string_view rest = out.substr(headEnd + 4);

  const size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 13 || statusLine[12] != ' ') return false;
  int status = 0;
  for (char c : statusLine.substr(9, 3)) {
    if (c < '0' || c > '9') return false;
    status = status * 10 + (c - '0');
  }
  if (status < 100 || status > 599) return false;

  bool date = false, close = false;
  std::optional<size_t> length;
  for (std::string_view fields = head.substr(lineEnd + 2); !fields.empty();) {
    const size_t end = fields.find("\r\n");
    const std::string_view field = fields.substr(0, end);
    fields.remove_prefix(end + 2);
    const size_t colon = field.find(": ");
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 2);
    for (char c : name) {
      if (!IsTokenChar(c)) return false;
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    if (boost::beast::iequals(name, "Date")) date = true;
    if (boost::beast::iequals(name, "Connection") && boost::beast::iequals(value, "close")) {
      close = true;
    }
    if (boost::beast::iequals(name, "Content-Length")) {
      if (length || value.empty() || value.size() > 12) return false;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      length = n;
    }
  }
  if (status < 200) return status == 100 && head == "HTTP/1.1 100 Continue\r\n" && WellFormed(rest);
  if (!date) return false;
  if (status != 204 && status != 304 && !length) return false;
  const size_t bodySize = length.value_or(0);
  // The body follows, or, for an answer to HEAD, the next answer does.
  auto after = [close](std::string_view next) { return close ? next.empty() : WellFormed(next); };
  if (rest.size() >= bodySize && after(rest.substr(bodySize))) return true;
  return bodySize > 0 && after(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int clientFd = fds[0];

  std::thread server([serverFd = fds[1]] {
    api::Server& api = fuzzing::FuzzServer();
    auto handler = [&api](const api::Request& req) { return api.ServeHTTP(req); };
    // Between requests, as the listener does: waits until the next bytes
    // (or the end of the input) come.
    api::Connection conn{FileDescriptor(serverFd)};
    while (conn.Serve(handler).next == api::Served::Next::kWait) {
      pollfd readable{serverFd, POLLIN, 0};
      while (::poll(&readable, 1, -1) < 0) {
      }
    }
  });
  std::thread client([clientFd, data, size] {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(clientFd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server has gone
      sent += static_cast<size_t>(n);
    }
    ::shutdown(clientFd, SHUT_WR);
  });

  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  client.join();
  server.join();
  ::close(clientFd);
  Check(WellFormed(out));
  return 0;
}
