#include "api/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "api/url.h"
#include "common/error.h"

namespace tessaly::api {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;

// An unread body up to this size is read and dropped after the handler so
// that the connection can carry the next request; a longer one closes it.
constexpr size_t kMaxDiscardBytes = 256 << 10;

// How long a connection that the server ends keeps reading what the client
// still sends, so that closing does not reset the connection before the
// client has read the last answer.
constexpr std::chrono::milliseconds kLingerTime(500);

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

Error BodyError(const beast::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == net::error::eof) {
    return Error("unexpected EOF");
  }
  return Error(ErrorText(ec), ec.category() == boost::system::system_category() ? ec.value() : 0);
}

// The request body, read through the connection's parser on demand.
class SocketBody final : public BodyReader {
 public:
  SocketBody(tcp::socket& conn, beast::flat_buffer& readBuffer, Parser& requestParser,
             bool continueExpected)
      : socket(conn), buffer(readBuffer), parser(requestParser), expectContinue(continueExpected) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failure) return std::unexpected(*failure);
    if (parser.is_done() || out.empty()) return 0;
    if (expectContinue && !continueSent) {
      continueSent = true;
      beast::error_code ec;
      net::write(socket, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      // A write that failed shows in the read that follows.
    }
    // One read_some may decode only framing (a chunk header), so read until
    // some of the body has come.
    http::buffer_body::value_type& body = parser.get().body();
    size_t got = 0;
    while (got == 0 && !parser.is_done()) {
      body.data = out.data();
      body.size = out.size();
      beast::error_code ec;
      http::read_some(socket, buffer, parser, ec);
      got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != http::error::need_buffer) {
        failure = BodyError(ec);
        if (got == 0) return std::unexpected(*failure);
        break;
      }
    }
    return got;
  }

  std::optional<uint64_t> ContentLength() const override {
    if (auto length = parser.content_length()) return *length;
    if (parser.chunked()) return std::nullopt;
    return 0;
  }

  // Reads and drops what the handler left of the body. Whether the
  // connection can go on to the next request: the body ended within
  // kMaxDiscardBytes, and no 100-continue was left unanswered.
  bool FinishForReuse() {
    if (failure) return false;
    if (parser.is_done()) return true;
    if (expectContinue && !continueSent) return false;
    std::array<char, 16384> scratch;
    for (size_t dropped = 0; dropped <= kMaxDiscardBytes;) {
      Result<size_t> n = Read(scratch);
      if (!n) return false;
      if (*n == 0) return true;
      dropped += *n;
    }
    return false;
  }

 private:
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  Parser& parser;
  const bool expectContinue;
  bool continueSent = false;
  std::optional<Error> failure;
};

std::string_view StatusText(int status) {
  return http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
}

// Fields that the connection writes itself.
bool IsConnectionField(std::string_view name) {
  for (std::string_view own : {"Date", "Content-Length", "Connection", "Transfer-Encoding"}) {
    if (beast::iequals(name, own)) return true;
  }
  return false;
}

bool WriteResponse(tcp::socket& socket, int version, bool head, const Response& resp,
                   bool keepAlive) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += StatusText(resp.status);
  out += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (IsConnectionField(name)) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Date: " + FormatHTTPDate(std::chrono::system_clock::now()) + "\r\n";
  const bool bodyAllowed = resp.status >= 200 && resp.status != 204 && resp.status != 304;
  if (bodyAllowed) {
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!resp.body.empty() && !resp.headers.contains("Content-Type")) {
      out += "Content-Type: text/plain; charset=utf-8\r\n";
    }
  }
  if (!keepAlive && version >= 11) out += "Connection: close\r\n";
  if (keepAlive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  const std::string_view body = bodyAllowed && !head ? std::string_view(resp.body) : "";
  beast::error_code ec;
  const std::array<net::const_buffer, 2> buffers{net::buffer(out), net::buffer(body)};
  net::write(socket, buffers, ec);
  return !ec;
}

// The server's own answer to a request it does not pass on; the connection
// closes after it.
void Reject(tcp::socket& socket, int status, std::string body) {
  Response resp;
  resp.status = status;
  if (!body.empty()) resp.headers["Content-Type"] = "text/plain; charset=utf-8";
  resp.body = std::move(body);
  WriteResponse(socket, 11, false, resp, false);
}

std::string StatusBody(int status, std::string_view detail = "") {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  return body;
}

void Linger(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::array<char, 16384> scratch;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (::recv(fd, scratch.data(), scratch.size(), 0) <= 0) return;
  }
}

}  // namespace

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void ServeConnection(tcp::socket& socket, const Handler& handler) {
  beast::flat_buffer buffer;
  for (;;) {
    // A parser reads one message only; each request gets a new one.
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return;  // closed between requests
    if (ec) {
      if (!IsParseError(ec)) return;  // the socket failed: nobody to answer
      const int status = ec == http::error::header_limit ? 431 : 400;
      Reject(socket, status, StatusBody(status));
      Linger(socket);
      return;
    }

    const auto& header = parser.get();
    Request req;
    req.method = std::string(header.method_string());
    req.target = std::string(header.target());
    req.version = static_cast<int>(header.version());
    for (const auto& field : header) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }

    std::optional<std::pair<int, std::string>> rejection;
    Result<Target> target = ParseRequestTarget(req.method, req.target);
    const std::vector<std::string_view> hosts = req.headers.Values("Host");
    const std::vector<std::string_view> codings = req.headers.Values("Transfer-Encoding");
    if (req.version / 10 != 1) {
      rejection.emplace(505, StatusBody(505, "unsupported protocol version"));
    } else if (!target) {
      rejection.emplace(400, StatusBody(400));
    } else if (req.version >= 11 && hosts.empty() && req.method != "CONNECT") {
      rejection.emplace(400, StatusBody(400, "missing required Host header"));
    } else if (hosts.size() > 1) {
      rejection.emplace(400, StatusBody(400, "too many Host headers"));
    } else if (!codings.empty() &&
               (codings.size() != 1 || !beast::iequals(codings[0], "chunked"))) {
      rejection.emplace(501, "Unsupported transfer encoding");
    }
    if (rejection) {
      Reject(socket, rejection->first, std::move(rejection->second));
      Linger(socket);
      return;
    }
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);

    bool expectContinue = false;
    if (std::optional<std::string_view> expect = req.headers.Get("Expect")) {
      if (!beast::iequals(*expect, "100-continue")) {
        Response failed;
        failed.status = 417;
        WriteResponse(socket, req.version, false, failed, false);
        Linger(socket);
        return;
      }
      expectContinue = req.version >= 11 && !parser.is_done();
    }

    bool keepAlive = header.keep_alive();
    parser.eager(true);
    SocketBody body(socket, buffer, parser, expectContinue);
    req.body = &body;
    const Response resp = req.method == "OPTIONS" && req.target == "*" ? Response() : handler(req);
    if (auto connection = resp.headers.find("Connection");
        connection != resp.headers.end() && beast::iequals(connection->second, "close")) {
      keepAlive = false;
    }
    if (!body.FinishForReuse()) keepAlive = false;
    const bool written = WriteResponse(socket, req.version, req.method == "HEAD", resp, keepAlive);
    if (resp.afterWrite) resp.afterWrite();
    if (!written) return;
    if (!keepAlive) {
      Linger(socket);
      return;
    }
  }
}

}  // namespace tessaly::api
