// The connection's two decisions about heads, without sockets: which
// requests it rejects before routing, and the head it writes for an answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/connection.h"

namespace tessaly::testing {
namespace {

// A feed with no news, for the head of an answer that is one.
class NoNews final : public api::Feed {
 public:
  // A feed without news has nothing to wait on, and -1 is no valid descriptor.
  int wakeFd() const override { return -1; }
  // Due at once and already at its end, so the feed is over at its first turn and yields no data.
  Turn Next(Clock::time_point now) override { return {.due = now, .end = true}; }
};

// Builds a request as if it had been parsed. The version is written as 11 for HTTP/1.1 and 10 for
// HTTP/1.0. Fields are added one by one in the order given and may repeat, which the rows with two
// Host or two Transfer-Encoding fields need.
api::Request Head(std::string method, std::string target, int version,
                  std::vector<std::pair<std::string, std::string>> fields) {
  api::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.version = version;
  for (auto& [name, value] : fields) req.headers.Add(std::move(name), std::move(value));
  return req;
}

TEST(ApiHeadTest, CheckHeadRejectsWhatIsNotRouted) {
  struct Case {
    std::string name;
    api::Request req;
    int status;  // 0 when the head passes
    std::string body;
  };
  const std::string host = "Host";
  // Some rows hold two faults to fix the order of the checks: the target comes before Host, and
  // Host before the transfer coding. Field names and the values "chunked" and "100-continue" are
  // matched without regard to case. An empty Host passes where a missing one does not; HTTP/1.0
  // and CONNECT may go without, but two are refused even in HTTP/1.0.
  const Case cases[] = {
      {"plain GET", Head("GET", "/docs", 11, {{host, "localhost"}}), 0, ""},
      {"absolute target", Head("GET", "http://h/docs", 11, {{host, "h"}}), 0, ""},
      {"server-wide OPTIONS", Head("OPTIONS", "*", 11, {{host, "h"}}), 0, ""},
      {"HTTP/1.0 without Host", Head("GET", "/", 10, {}), 0, ""},
      {"CONNECT without Host", Head("CONNECT", "example.com:443", 11, {}), 0, ""},
      {"empty Host", Head("GET", "/", 11, {{host, ""}}), 0, ""},
      {"chunked", Head("POST", "/", 11, {{host, "h"}, {"Transfer-Encoding", "Chunked"}}), 0, ""},
      {"100-continue", Head("POST", "/", 11, {{host, "h"}, {"Expect", "100-Continue"}}), 0, ""},
      {"relative target", Head("GET", "docs", 11, {{host, "h"}}), 400, "400 Bad Request"},
      {"bad escape", Head("GET", "/a%zz", 11, {{host, "h"}}), 400, "400 Bad Request"},
      {"bad target before a missing Host", Head("GET", "docs", 11, {}), 400, "400 Bad Request"},
      {"HTTP/1.1 without Host", Head("GET", "/", 11, {}), 400,
       "400 Bad Request: missing required Host header"},
      {"two Host fields", Head("GET", "/", 10, {{host, "a"}, {"host", "a"}}), 400,
       "400 Bad Request: too many Host headers"},
      {"malformed Host", Head("GET", "/", 11, {{host, "a b"}}), 400,
       "400 Bad Request: malformed Host header"},
      {"gzip", Head("POST", "/", 11, {{host, "h"}, {"Transfer-Encoding", "gzip"}}), 501,
       "Unsupported transfer encoding"},
      {"chunked twice",
       Head("POST", "/", 11,
            {{host, "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
       501, "Unsupported transfer encoding"},
      {"a Host fault before a coding's",
       Head("POST", "/", 11, {{host, "<x>"}, {"Transfer-Encoding", "gzip"}}), 400,
       "400 Bad Request: malformed Host header"},
      {"other expectation", Head("GET", "/", 11, {{host, "h"}, {"Expect", "200-ok"}}), 417, ""},
      {"expectation in HTTP/1.0", Head("GET", "/", 10, {{"Expect", "x"}}), 417, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<api::Rejection> rejection = api::CheckHead(c.req);
    // Must stop the test on a mismatch: past this point a row with a status reads through
    // `rejection`.
    ASSERT_EQ(rejection.has_value(), c.status != 0);
    if (!rejection) continue;
    EXPECT_EQ(rejection->status, c.status);
    EXPECT_EQ(rejection->body, c.body);
  }
}

TEST(ApiHeadTest, SerializeHeadWritesTheConnectionsOwnFields) {
  const std::string date = "Mon, 02 Jan 2006 15:04:05 GMT";
  // The headers sit in a std::map, so they are written sorted by name and not in the order a row
  // lists them: X-B, ETag, A comes out as A, ETag, X-B.
  auto answer = [](int status, std::string body, std::map<std::string, std::string> headers = {}) {
    api::Response resp;
    resp.status = status;
    resp.body = std::move(body);
    resp.headers = std::move(headers);
    return resp;
  };
  api::Response file = answer(200, "ignored", {{"Content-Type", "application/pdf"}});
  // The length announced is the 5000 given here, not the 7 bytes of "ignored": with a file set,
  // the text body does not count.
  file.file = api::FileBody{nullptr, 10, 5000};
  api::Response stream = answer(200, "", {{"Content-Type", "text/event-stream"}});
  stream.feed = std::make_shared<NoNews>();
  // The length must cover the body and both pieces: 1 byte for "[", 7 for the shared object and 2
  // for "]\n", 10 in all.
  api::Response pieces = answer(200, "[", {{"Content-Type", "application/json"}});
  pieces.pieces.Share(std::make_shared<const std::string>("{\"a\":1}"));
  pieces.pieces.Append("]\n");
  struct Case {
    std::string name;
    api::Response resp;
    int version;
    bool keepAlive;
    std::string head;  // "<date>" stands for the date
  };
  // Connection is written only where it departs from the version's default: close for 1.1,
  // keep-alive for 1.0. A body without a type is given text/plain, while an empty one gets no
  // type. Framing fields and a date set by the handler are dropped whatever their case, since a
  // length of 99 for 2 bytes would mislead the client about where the answer ends. 204 and 304
  // state no length, even when a body was set, and a stream ends with its connection.
  const Case cases[] = {
      {"JSON, kept alive", answer(200, "{}\n", {{"Content-Type", "application/json"}}), 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
       "Content-Length: 3\r\n\r\n"},
      {"fields in order, then the connection's",
       answer(404, "gone\n", {{"X-B", "2"}, {"ETag", "\"e\""}, {"A", "1"}}), 11, false,
       "HTTP/1.1 404 Not Found\r\nA: 1\r\nETag: \"e\"\r\nX-B: 2\r\nDate: <date>\r\n"
       "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept alive", answer(200, ""), 10, true,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing", answer(200, ""), 10, false,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's own framing fields go",
       answer(200, "ab",
              {{"content-length", "99"},
               {"Transfer-Encoding", "chunked"},
               {"Connection", "close"},
               {"date", "x"},
               {"Content-Type", "text/csv"}}),
       11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nDate: <date>\r\nContent-Length: 2\r\n\r\n"},
      {"no body for 204", answer(204, ""), 11, true,
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"no body for 304", answer(304, "x"), 11, true,
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
      {"the body and its pieces together", pieces, 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
       "Content-Length: 10\r\n\r\n"},
      {"a file's length", file, 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nDate: <date>\r\n"
       "Content-Length: 5000\r\n\r\n"},
      {"a stream has no length", stream, 11, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n"
       "Connection: close\r\n\r\n"},
      {"an unknown status", answer(299, ""), 11, true,
       "HTTP/1.1 299 <unknown-status>\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.head;
    // Each row must contain the marker, 6 characters long; without it find returns npos and
    // replace throws.
    expected.replace(expected.find("<date>"), 6, date);
    // The whole head is compared as text, so the order of the fields and any extra one matter too.
    EXPECT_EQ(api::SerializeHead(c.resp, c.version, c.keepAlive, date), expected);
  }
}

}  // namespace
}  // namespace tessaly::testing
