/*
 * Sends raw bytes to a loopback port and takes the responses apart by hand. fill() moves bytes
 * from the socket into `pending`, and the readers hand them out from its front, so whatever
 * follows one response waits there for the next call. A reader fixes its deadline once, and all
 * its fills together must meet it. Once set, `eof` stays set, and it tells an ended connection
 * from a wait that ran out. The free functions wrap one exchange on a connection of its own or
 * build text for requests and comparisons.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace tessaly::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes from 0x80 up from turning negative, for which std::tolower is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
bool IsHTTPDate(std::string_view text) {
  if (text.size() != 29) return false;
  // The length check keeps these positions in range: 5 and 6 hold the day "02", 12 to 15 the year
  // "2006", 17 and 18 the hour "15". Only the shape is checked, so day 99 passes.
  for (size_t i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return OneOf(text.substr(0, 5),
               {"Mon, ", "Tue, ", "Wed, ", "Thu, ", "Fri, ", "Sat, ", "Sun, "}) &&
         OneOf(text.substr(7, 5), {" Jan ", " Feb ", " Mar ", " Apr ", " May ", " Jun ", " Jul ",
                                   " Aug ", " Sep ", " Oct ", " Nov ", " Dec "}) &&
         text[16] == ' ' && text[19] == ':' && text[22] == ':' && text.substr(25) == " GMT";
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, since a negative timeout would make poll wait without end.
  // Less than a millisecond left is cut to 0 too, and poll then looks without waiting.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd < 0) ADD_FAILURE() << "socket: " << std::strerror(errno);
}

RawConnection::RawConnection(uint16_t port) : RawConnection() {
  if (!Connect(port)) ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
}

RawConnection::~RawConnection() { Close(); }

bool RawConnection::Connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would by
    // default end the whole test process. send may take only part of the bytes, so the loop goes
    // on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawConnection::ShutdownWrite() { ::shutdown(fd, SHUT_WR); }

void RawConnection::Close() {
  if (fd >= 0) ::close(fd);
  // With -1 a second Close does nothing, as when the destructor follows an explicit call, and fill
  // returns false.
  fd = -1;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof || fd < 0) return false;
  pollfd readable{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, MillisecondsUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  // `eof` stays false here, which is how ReadToClose, WaitClosed and StaysSilent tell a timeout
  // from an ended connection.
  if (ready <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  // 0 means that the server ended its side, a negative value that receiving failed; both end
  // reading for good.
  if (n <= 0) {
    eof = true;
    return false;
  }
  pending.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::Read(bool headRequest,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      ADD_FAILURE() << "no complete response head; received: " << pending;
      return std::nullopt;
    }
  }
  RawResponse resp;
  const std::string head = pending.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  resp.statusLine = head.substr(0, lineEnd);
  // For "HTTP/1.1 200 OK\r\nA: b" lineEnd is 15 and the header line starts at 17; the next search
  // finds no CRLF, so that line runs to the end of the head and the loop stops.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    resp.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t bodySize = 0;
  if (auto length = resp.Header("Content-Length"); length && !headRequest) {
    bodySize = std::stoul(*length);
  }
  // With a head of 34 bytes and Content-Length 2 this is 34 + 4 + 2 = 40; bytes from 40 on stay in
  // `pending`.
  const size_t total = headEnd + 4 + bodySize;
  while (pending.size() < total) {
    if (!fill(deadline)) {
      ADD_FAILURE() << "response body cut short; received: " << pending;
      return std::nullopt;
    }
  }
  resp.raw = pending.substr(0, total);
  resp.body = pending.substr(headEnd + 4, bodySize);
  pending.erase(0, total);
  return resp;
}

std::optional<std::string> RawConnection::ReadUntil(std::string_view marker,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t at;
  while ((at = pending.find(marker)) == std::string::npos) {
    if (!fill(deadline)) {
      ADD_FAILURE() << "no \"" << marker << "\" came; received: " << pending;
      return std::nullopt;
    }
  }
  std::string taken = pending.substr(0, at + marker.size());
  pending.erase(0, at + marker.size());
  return taken;
}

std::optional<std::string> RawConnection::ReadToClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  if (!eof) {
    ADD_FAILURE() << "the connection did not close; received " << pending.size() << " bytes";
    return std::nullopt;
  }
  return std::exchange(pending, {});
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  // Bytes left over from earlier reads count too, so a test has to take the whole response first.
  return eof && pending.empty();
}

bool RawConnection::StaysSilent(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // fill has to run first, because it may change `eof` and `pending`. What arrives is kept for a
  // later read.
  return !fill(deadline) && !eof && pending.empty();
}

std::optional<RawResponse> Exchange(uint16_t port, std::string_view request, bool headRequest) {
  RawConnection conn(port);
  conn.Send(request);
  return conn.Read(headRequest);
}

std::optional<RawResponse> ExchangeToClose(uint16_t port, std::string_view request) {
  RawConnection conn(port);
  conn.Send(request);
  // Without Content-Length, Read stops after the blank line and leaves body bytes that came along
  // in `pending`; ReadToClose gives those first, so the joined body keeps its order.
  std::optional<RawResponse> resp = conn.Read();
  if (!resp) return std::nullopt;
  std::optional<std::string> rest = conn.ReadToClose();
  if (!rest) return std::nullopt;
  resp->body += *rest;
  resp->raw += *rest;
  return resp;
}

std::string MaskDate(const std::string& raw) {
  const size_t headEnd = raw.find("\r\n\r\n");
  const size_t field = raw.find("\r\nDate: ");
  // A match in the body is not the header. As the match lies before the blank line, the search for
  // its end stops at the head's last CRLF at the latest.
  if (field == std::string::npos || field >= headEnd) return raw;
  const size_t start = field + 8;
  const size_t end = raw.find("\r\n", start);
  return IsHTTPDate(std::string_view(raw).substr(start, end - start))
             ? raw.substr(0, start) + "<date>" + raw.substr(end)
             : raw;
}

std::string ResponseHead(const std::vector<std::string>& lines) {
  std::string head;
  for (const std::string& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

std::string UploadRequest(uint16_t port, const std::string& filename, const std::string& content) {
  // The content must not hold "\r\n--B", which would end the part early.
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\n\r\n" + content + "\r\n--B--\r\n";
  return "POST /ingest HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tessaly::testing
