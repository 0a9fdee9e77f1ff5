// A bare HTTP client over a loopback TCP socket, for tests that send exact
// bytes to a server and check the exact bytes that come back.
//
// Every wait has a deadline; running out of it, or the connection ending
// early, fails the current test instead of hanging it. Not for use from
// several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::testing {

inline constexpr std::chrono::milliseconds kRawHttpTimeout = std::chrono::seconds(10);

struct RawResponse {
  std::string raw;                                           // the bytes as received, head and body
  std::string statusLine;                                    // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The first value of the header `name` (compared without regard to
  // case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

class RawConnection {
 public:
  // A socket that is not connected yet.
  RawConnection();
  // Connects to 127.0.0.1:`port`; a failure fails the current test.
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:`port`; whether that worked (errno tells why not).
  bool Connect(uint16_t port);
  void Send(std::string_view bytes);
  // Ends the sending side (the server reads end of file).
  void ShutdownWrite();
  void Close();

  // Reads one response: the head up to the blank line, then as many body
  // bytes as Content-Length says (none for a HEAD request or without
  // Content-Length). Nothing, with a test failure, when the connection ends
  // first or the deadline passes.
  std::optional<RawResponse> Read(bool headRequest = false,
                                  std::chrono::milliseconds timeout = kRawHttpTimeout);

  // The bytes received up to and including the first `marker`, taken out of
  // what is pending: for answers whose body goes on (an event stream).
  // Nothing, with a test failure, when the connection ends first or the
  // deadline passes.
  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds timeout = kRawHttpTimeout);

  // Every byte that arrives until the server closes the connection: the
  // body of an answer that ends with the connection (a streamed one).
  // Nothing, with a test failure, when the deadline passes first.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds timeout = kRawHttpTimeout);

  // Whether the server closes the connection within `timeout` without
  // sending anything more.
  bool WaitClosed(std::chrono::milliseconds timeout = kRawHttpTimeout);

  // Whether nothing arrives within `wait` (the connection stays open and
  // silent).
  bool StaysSilent(std::chrono::milliseconds wait);

 private:
  // Reads more into `pending`; false at end of file, on error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd = -1;
  bool eof = false;
  std::string pending;  // received, not yet handed out
};

// A loopback port that was free a moment ago, for a server started next.
uint16_t FreeLoopbackPort();

// Sends `request` on a new connection to `port` and reads one response.
std::optional<RawResponse> Exchange(uint16_t port, std::string_view request,
                                    bool headRequest = false);

// Sends `request` on a new connection to `port` and reads one response whose
// body ends when the server closes the connection (one without
// Content-Length). Nothing, with a test failure, when it does not come.
std::optional<RawResponse> ExchangeToClose(uint16_t port, std::string_view request);

// A request to `port` that uploads `content` as the file `filename` to
// /ingest (multipart/form-data, then closes the connection).
std::string UploadRequest(uint16_t port, const std::string& filename, const std::string& content);

// `raw` with the Date header's value replaced by "<date>" when it has the
// form "Mon, 02 Jan 2006 15:04:05 GMT"; an ill-formed value stays.
std::string MaskDate(const std::string& raw);

// The head of a response (status line and header lines, each with CRLF, and
// the blank line) from its lines.
std::string ResponseHead(const std::vector<std::string>& lines);

}  // namespace tessaly::testing
