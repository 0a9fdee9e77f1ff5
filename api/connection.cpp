#include "api/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/url.h"
#include "common/error.h"
#include "common/log.h"

namespace tessaly::api {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// An unread body up to this size is read and dropped after the handler so
// that the connection can carry the next request; a longer one closes it.
constexpr size_t kMaxDiscardBytes = 256 << 10;

// How long a connection that the server ends keeps reading what the client
// still sends, so that closing does not reset the connection before the
// client has read the last answer.
constexpr std::chrono::milliseconds kLingerTime(500);

// How long a connection waits on its thread for the next bytes of a head, or
// for the next request once all are answered, before Serve returns: a
// client that sends its next request at once, as a busy one does, is then
// served without a hand-over through the caller.
constexpr std::chrono::milliseconds kNextRequestWait(5);

// A read buffer larger than this is given back between requests; it is
// mapped from the system on its own.
constexpr size_t kIdleBufferBytes = 4096;

// Allocates the read buffer: blocks up to kIdleBufferBytes from the heap,
// larger ones (a large head's) mapped on their own and unmapped as they are
// freed. A large head's memory thus goes back to the system as soon as the
// buffer lets it go, whatever the process's allocator keeps of freed blocks
// in its arenas (one per few threads).
template <class T>
struct ReadBufferAllocator {
  using value_type = T;

  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kIdleBufferBytes) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kIdleBufferBytes) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, bytes);
  }

  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) = default;
};

using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// How much of a request body one read takes at most.
constexpr size_t kBodyReadBytes = 64 << 10;

// A connected socket as a blocking stream for Beast's and Asio's free
// functions, read with recv and written with sendmsg. Unlike an Asio socket
// it is not registered with a reactor, which would otherwise be told of
// every segment that arrives.
class SocketStream {
 public:
  explicit SocketStream(int socketFd) : fd(socketFd) {}

  int native_handle() const { return fd; }

  // Whether a read waits for bytes to come; when not, it fails with
  // would_block at once.
  bool waitForBytes = true;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer piece = *it;
      if (piece.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd, piece.data(), piece.size(), waitForBytes ? 0 : MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno != EINTR) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
      }
    }
    return 0;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    std::array<iovec, IOV_MAX> pieces;
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const net::const_buffer piece = *it;
      if (piece.size() != 0) pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  // The forms that throw, which the stream concepts ask for.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  const int fd;
};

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

// Parses one request: keeps the request line and the header fields, and
// copies body bytes into the buffer that `sink` points at, as far as it goes.
// Beast's own message containers are not used, as they cannot hold a field
// value longer than 64 KiB.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  RequestHeaders headers;

  std::span<char> sink;  // where body bytes go; empty between reads
  size_t received = 0;   // bytes stored into `sink`

  // The request line and header fields, once the head is parsed.
  Request TakeRequest() {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.version = version;
    req.headers = std::move(headers);
    return req;
  }

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int httpVersion, beast::error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = httpVersion;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer fields after a chunked body are not kept.
    if (!is_header_done()) {
      headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return store(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return store(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t store(beast::string_view body, beast::error_code& ec) {
    const size_t n = std::min(sink.size() - received, body.size());
    std::memcpy(sink.data() + received, body.data(), n);
    received += n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

// Whether the socket becomes readable (bytes, the end of input or an error)
// within `timeout`.
bool WaitReadable(const SocketStream& socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads the next request's head into `parser` as far as its bytes come:
// would_block once the socket has had nothing more for kNextRequestWait (at
// once while `othersWaiting` holds) before the head was whole, which is then resumed with the same
// buffer and parser. The buffer starts empty and grows, by doubling, only as far as a head needs;
// the bytes of a head are let go as soon as it is parsed, so that a connection that waits for its
// next request holds next to nothing.
void ReadHead(SocketStream& socket, ReadBuffer& buffer, RequestParser& parser,
              const std::function<bool()>& othersWaiting, beast::error_code& ec) {
  if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  socket.waitForBytes = false;
  do {
    http::read_header(socket, buffer, parser, ec);
  } while (ec == net::error::would_block && !(othersWaiting && othersWaiting()) &&
           WaitReadable(socket, kNextRequestWait));
  socket.waitForBytes = true;
  if (ec != net::error::would_block && buffer.capacity() > kIdleBufferBytes) {
    buffer.shrink_to_fit();
  }
}

// The request body, read through the connection's parser on demand, once
// its head is parsed.
class SocketBody final : public BodyReader {
 public:
  // `continueAsked`: the request is HTTP/1.1 with "Expect: 100-continue".
  SocketBody(SocketStream& conn, ReadBuffer& readBuffer, RequestParser& requestParser,
             bool continueAsked)
      : socket(conn),
        buffer(readBuffer),
        parser(requestParser),
        expectContinue(continueAsked && !requestParser.is_done()) {
    parser.eager(true);
  }

  Result<size_t> Read(std::span<char> out) override {
    if (failure) return tessaly::unexpected(*failure);
    if (parser.is_done() || out.empty()) return 0;
    if (expectContinue && !continueSent) {
      continueSent = true;
      beast::error_code ec;
      net::write(socket, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      // A write that failed shows in the read that follows.
    }
    // A body is read in large pieces: the buffer, let go down to a few
    // hundred bytes after the head, would otherwise take 512 bytes a read.
    if (buffer.capacity() < kBodyReadBytes) buffer.reserve(kBodyReadBytes);
    // One read_some may decode only framing (a chunk header), so read until
    // some of the body has come.
    parser.sink = out;
    parser.received = 0;
    while (parser.received == 0 && !parser.is_done()) {
      beast::error_code ec;
      http::read_some(socket, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) {
        failure = BodyError(ec);
        break;
      }
    }
    const size_t got = parser.received;
    parser.sink = {};
    parser.received = 0;
    if (got == 0 && failure) return tessaly::unexpected(*failure);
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
  SocketStream& socket;
  ReadBuffer& buffer;
  RequestParser& parser;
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

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string StatusBody(int status, std::string_view detail = "") {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  return body;
}

// The Date header's form of now, made again only when the second has
// changed since this thread last asked.
std::string_view CurrentHTTPDate() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  if (const std::time_t seconds = std::chrono::system_clock::to_time_t(now); seconds != shown) {
    text = FormatHTTPDate(now);
    shown = seconds;
  }
  return text;
}

// Sends `file`'s bytes in pieces read from disk. False when the file ends
// early or cannot be read, or the socket fails: the answer is then cut short
// and the connection must close.
bool WriteFileBody(SocketStream& socket, const FileBody& file) {
  std::array<char, 64 << 10> chunk;
  uint64_t offset = file.offset;
  for (uint64_t left = file.length; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    const ssize_t got = ::pread(file.fd->get(), chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    beast::error_code ec;
    net::write(socket, net::buffer(chunk.data(), static_cast<size_t>(got)), ec);
    if (ec) return false;
    offset += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
  return true;
}

// Writes the answer: its head, then its body unless `headOnly` (the
// request was HEAD); a produced body is made here, a feed's goes on
// elsewhere. False when it could not be written whole.
bool WriteResponse(SocketStream& socket, int version, bool headOnly, const Response& resp,
                   bool keepAlive) {
  const std::string head = SerializeHead(resp, version, keepAlive, CurrentHTTPDate());
  const bool sendBody = BodyAllowed(resp.status) && !headOnly;
  // The head and the body in one gathered write.
  boost::container::small_vector<net::const_buffer, 4> buffers{net::buffer(head)};
  if (sendBody && !resp.file) {
    buffers.push_back(net::buffer(resp.body));
    for (const BodyPieces::Piece& piece : resp.pieces.pieces()) {
      buffers.push_back(net::buffer(piece.bytes));
    }
  }
  beast::error_code ec;
  net::write(socket, buffers, ec);
  if (ec) return false;
  if (sendBody && resp.produce) {
    bool gone = false;
    resp.produce([&socket, &gone](std::string_view bytes) {
      if (!gone) {
        beast::error_code writeError;
        net::write(socket, net::buffer(bytes), writeError);
        gone = static_cast<bool>(writeError);
      }
      return !gone;
    });
    return !gone;
  }
  return !(sendBody && resp.file) || WriteFileBody(socket, *resp.file);
}

// The server's own answer to a request it does not pass on, in plain text;
// the connection closes after it.
void Reject(SocketStream& socket, const Rejection& rejection) {
  Response resp;
  resp.status = rejection.status;
  if (!rejection.body.empty()) resp.headers["Content-Type"] = "text/plain; charset=utf-8";
  resp.body = rejection.body;
  WriteResponse(socket, 11, false, resp, false);
}

// The rejection of a head that Beast could not parse.
Rejection UnparsedHead(const beast::error_code& ec) {
  const int status = ec == http::error::header_limit ? 431 : 400;
  return {status, StatusBody(status)};
}

// Whether the client may still have bytes on their way that nobody read:
// some already arrived (read ahead, or waiting in the socket), or the
// request was not one that asked to close, or its body was not read whole.
bool MaySendMore(const SocketStream& socket, const ReadBuffer& buffer, bool askedToClose,
                 bool bodyRead) {
  if (!askedToClose || !bodyRead || buffer.size() != 0) return true;
  int waiting = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &waiting) != 0 || waiting != 0;
}

// Whether the client has closed its side of the connection or the socket
// has failed, without waiting.
bool HungUp(const SocketStream& socket) {
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Linger(const SocketStream& socket) {
  const int fd = socket.native_handle();
  if (::shutdown(fd, SHUT_WR) != 0) return;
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

// "address:port" of the client on `fd`.
std::string PeerName(int fd) {
  tcp::endpoint peer;
  socklen_t size = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd, peer.data(), &size) != 0 || size > peer.capacity() ||
      (peer.data()->sa_family != AF_INET && peer.data()->sa_family != AF_INET6)) {
    return "unknown client";
  }
  peer.resize(size);
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The answer to `req`: the handler's, or the server's own to the server-wide
// "OPTIONS *". Nothing when the handler threw, which is logged, and the
// connection is then dropped without an answer. Handlers report failures as
// answers: this only keeps one broken request from ending the service.
std::optional<Response> Route(const SocketStream& socket, const Handler& handler,
                              const Request& req) {
  if (req.method == "OPTIONS" && req.target == "*") return Response();
  try {
    return handler(req);
  } catch (const std::exception& e) {
    Log("http: panic serving " + PeerName(socket.native_handle()) + ": " + e.what());
    return std::nullopt;
  }
}

// Whether the answer asks for the connection to close after it: it says
// "Connection: close", or its body is a feed or produced, which ends with
// the connection.
bool ClosesAfter(const Response& resp) {
  const auto connection = resp.headers.find("Connection");
  return resp.feed || resp.produce ||
         (connection != resp.headers.end() && beast::iequals(connection->second, "close"));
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

std::optional<Rejection> CheckHead(const Request& req) {
  const std::vector<std::string_view> hosts = req.headers.Values("Host");
  const std::vector<std::string_view> codings = req.headers.Values("Transfer-Encoding");
  if (!ParseRequestTarget(req.method, req.target)) return Rejection{400, StatusBody(400)};
  if (req.version >= 11 && hosts.empty() && req.method != "CONNECT") {
    return Rejection{400, StatusBody(400, "missing required Host header")};
  }
  if (hosts.size() > 1) return Rejection{400, StatusBody(400, "too many Host headers")};
  if (hosts.size() == 1 && !IsValidHost(hosts[0])) {
    return Rejection{400, StatusBody(400, "malformed Host header")};
  }
  if (!codings.empty() && (codings.size() != 1 || !beast::iequals(codings[0], "chunked"))) {
    return Rejection{501, "Unsupported transfer encoding"};
  }
  if (std::optional<std::string_view> expect = req.headers.Get("Expect");
      expect && !beast::iequals(*expect, "100-continue")) {
    return Rejection{417, ""};
  }
  return std::nullopt;
}

std::string SerializeHead(const Response& resp, int version, bool keepAlive,
                          std::string_view date) {
  // Appended by hand: Beast's serializer writes the same bytes in eight times
  // the time (bench/head_bench.cpp).
  std::string out;
  out.reserve(256);
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")
      .append(std::to_string(resp.status))
      .append(" ")
      .append(StatusText(resp.status))
      .append("\r\n");
  for (const auto& [name, value] : resp.headers) {
    if (!IsConnectionField(name)) field(name, value);
  }
  field("Date", date);
  if (BodyAllowed(resp.status) && !resp.feed && !resp.produce) {
    const uint64_t length = resp.file ? resp.file->length : resp.body.size() + resp.pieces.size();
    field("Content-Length", std::to_string(length));
    if (length != 0 && !resp.headers.contains("Content-Type")) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (!keepAlive && version >= 11) field("Connection", "close");
  if (keepAlive && version < 11) field("Connection", "keep-alive");
  out.append("\r\n");
  return out;
}

struct Connection::Progress {
  ReadBuffer buffer;
  // The next request's, once some of its head has come.
  std::unique_ptr<RequestParser> parser;
};

Connection::Connection(FileDescriptor conn)
    : socket(std::move(conn)), progress(std::make_unique<Progress>()) {}

Connection::~Connection() = default;

Served Connection::Serve(const Handler& handler, const std::function<bool()>& othersWaiting) {
  SocketStream stream(socket.get());
  ReadBuffer& buffer = progress->buffer;
  for (;;) {
    // Each request gets a parser of its own, which reads one message only.
    if (!progress->parser) progress->parser = std::make_unique<RequestParser>();
    beast::error_code ec;
    ReadHead(stream, buffer, *progress->parser, othersWaiting, ec);
    if (ec == net::error::would_block) {
      if (buffer.size() == 0) progress->parser.reset();  // nothing has come
      return {.next = Served::Next::kWait};
    }
    const std::unique_ptr<RequestParser> parser = std::move(progress->parser);
    // Closed between requests, or the socket failed: nobody to answer.
    if (ec == http::error::end_of_stream || (ec && !IsParseError(ec))) return {};
    Request req = ec ? Request() : parser->TakeRequest();
    if (std::optional<Rejection> rejection = ec ? UnparsedHead(ec) : CheckHead(req)) {
      Reject(stream, *rejection);
      Linger(stream);
      return {};
    }
    Target target = *ParseRequestTarget(req.method, req.target);  // CheckHead has parsed it
    req.path = std::move(target.path);
    req.rawQuery = std::move(target.rawQuery);

    const bool askedToClose = !parser->keep_alive();
    SocketBody body(stream, buffer, *parser, req.version >= 11 && req.headers.Get("Expect"));
    req.body = &body;
    req.clientGone = [&stream] { return HungUp(stream); };
    std::optional<Response> answer = Route(stream, handler, req);
    if (!answer) return {};  // the handler threw
    const bool bodyRead = body.FinishForReuse();
    const bool keepAlive = !askedToClose && bodyRead && !ClosesAfter(*answer);
    const bool written =
        WriteResponse(stream, req.version, req.method == "HEAD", *answer, keepAlive);
    if (answer->afterWrite) answer->afterWrite();
    if (written && answer->feed && req.method != "HEAD" && BodyAllowed(answer->status)) {
      return {.next = Served::Next::kFeed, .feed = std::move(answer->feed)};
    }
    answer.reset();  // what it holds goes now
    if (!written) return {};
    if (!keepAlive) {
      // A client that asked to close and sent nothing more is simply closed
      // on, as it expects; otherwise what it still sends is read first.
      if (MaySendMore(stream, buffer, askedToClose, bodyRead)) Linger(stream);
      return {};
    }
    // All answered: the next head is read as far as it comes, unless others
    // wait for this thread.
    if (othersWaiting && othersWaiting()) {
      return {.next = buffer.size() != 0 ? Served::Next::kYield : Served::Next::kWait};
    }
  }
}

}  // namespace tessaly::api
