// The connection loop and the accept loop, with handlers made for the test:
// the request body as a stream, a body that the handler leaves unread,
// clients that go away, listening, closing, and accept failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/connection.h"
#include "api/connection_threads.h"
#include "api/listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

class ApiConnectionTest : public ::testing::Test {
 protected:
  void Serve(api::Handler handler, const std::string& addr = "127.0.0.1:0") {
    listener = std::make_unique<api::Listener>(std::move(handler));
    Result<ListenAddress> address = ParseHostPort(addr);
    ASSERT_TRUE(address) << address.error().text();
    ASSERT_TRUE(listener->Listen(*address));
    serving = std::thread([this] { serveResult = listener->Serve(); });
  }

  // A test that has joined serving itself, or whose Listen failed, leaves nothing joinable, and
  // this then does nothing.
  void TearDown() override {
    if (serving.joinable()) {
      listener->Close();
      serving.join();
    }
  }

  uint16_t port() const { return listener->port(); }

  std::unique_ptr<api::Listener> listener;
  std::thread serving;
  // Written by the serving thread when the accept loop returns, so a test may read it only after
  // joining serving.
  Status serveResult;
};

// Reads the body seven bytes at a time and answers it, with its framing in
// X-Length; a failed read is answered 400 with the failure, twice over to
// show that it stays.
api::Response Echo(const api::Request& req) {
  api::Response resp;
  // An empty optional means the body came chunked and its size is not known ahead. A request
  // without a body reports 0, not an empty optional.
  std::optional<uint64_t> length = req.body->ContentLength();
  resp.headers["X-Length"] = length ? std::to_string(*length) : "chunked";
  // Smaller than the test bodies, so one body takes several reads. The 11 bytes of "hello world"
  // need at least two, and the chunks of 5 and 6 bytes do not line up with the buffer.
  char buffer[7];
  for (;;) {
    Result<size_t> n = req.body->Read(buffer);
    if (!n) {
      Result<size_t> again = req.body->Read(buffer);
      // Had the second read succeeded, the text would end in "read again", which matches none of
      // the expected failures.
      return api::ErrorResponse(
          400, n.error().text() + " / " + (again ? "read again" : again.error().text()));
    }
    // Zero bytes is the regular end of the body; a body that is cut short arrives as an error
    // instead.
    if (*n == 0) return resp;
    resp.body.append(buffer, *n);
  }
}

// Never touches req.body, which leaves it to the connection loop to deal with the bytes still to
// come.
api::Response Ignore(const api::Request&) {
  api::Response resp;
  resp.body = "ignored";
  return resp;
}

TEST_F(ApiConnectionTest, BodyIsReadAsAStreamAndTheNextRequestFollows) {
  Serve(Echo);
  std::string large;
  // The pattern repeats every 251 bytes, so a block lost or moved by a power of two shows as a
  // mismatch. It also puts NUL, CR and LF bytes into the body.
  for (int i = 0; i < 100000; ++i) large += static_cast<char>(i % 251);
  struct Case {
    const char* name;
    std::string request;
    std::string length;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "0", ""},
      {"Content-Length",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\nhello world", "11",
       "hello world"},
      {"chunked with an extension and a trailer",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n",
       "chunked", "hello world"},
      {"large binary body",
       "PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + large, "100000",
       large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    // Both requests go out together, so the server has to stop exactly at the end of the first
    // body. For the chunked case that includes the trailer: anything left over would be taken for
    // the start of the next request.
    conn.Send(c.request + "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::optional<RawResponse> resp = conn.Read();
    std::optional<RawResponse> next = conn.Read();
    ASSERT_TRUE(resp && next);
    EXPECT_EQ(resp->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(resp->Header("X-Length"), c.length);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 binary bytes.
    EXPECT_TRUE(resp->body == c.body) << resp->body.size() << " bytes";
    // HTTP/1.1 keeps a connection open by default, so a missing Connection field means that it
    // stays open.
    EXPECT_EQ(resp->Header("Connection"), std::nullopt);
    EXPECT_EQ(next->Header("X-Length"), "0");
  }
}

// A body of more pieces than one gathered write takes, and more bytes than
// the socket buffers hold, arrives whole and in order; HEAD counts it and
// sends none of it, and the connection goes on.
TEST_F(ApiConnectionTest, BodyOfPiecesIsWrittenWholeWithoutItsBytesForHead) {
  std::vector<std::shared_ptr<const std::string>> records;
  std::string expected = "[";
  for (int i = 0; i < 3000; ++i) {
    records.push_back(std::make_shared<const std::string>(std::string(1000, 'a' + i % 26)));
    expected += (i == 0 ? "" : ",") + *records.back();
  }
  expected += "]";
  Serve([&records](const api::Request&) {
    api::Response resp;
    resp.body = "[";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i != 0) resp.pieces.Append(",");
      resp.pieces.Share(records[i]);
    }
    resp.pieces.Append("]");
    return resp;
  });
  RawConnection conn(port());
  conn.Send(
      "GET / HTTP/1.1\r\nHost: h\r\n\r\nHEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const bool head : {false, true, false}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    std::optional<RawResponse> resp = conn.Read(head);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(resp->body == (head ? "" : expected)) << resp->body.size() << " bytes";
  }
  EXPECT_TRUE(conn.StaysSilent(50ms));
}

// The client holds back the body until it sees the interim answer. Echo reads at once, and that
// first read is what has to send it; otherwise both sides would wait for each other.
TEST_F(ApiConnectionTest, ContinueIsSentWhenTheHandlerFirstReads) {
  Serve(Echo);
  RawConnection conn(port());
  conn.Send(
      "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::optional<RawResponse> interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("abcde");
  std::optional<RawResponse> resp = conn.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp->body, "abcde");
  EXPECT_EQ(resp->Header("Connection"), std::nullopt);
  // A further request shows that the interim answer and the body left the connection in step.
  conn.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(conn.Read());
}

TEST_F(ApiConnectionTest, UnreadBodyIsDroppedOrClosesTheConnection) {
  Serve(Ignore);
  struct Case {
    const char* name;
    size_t bodySize;
    bool keepsOpen;
  };
  // The limit is 256 << 10 = 262144 unread bytes: a body of that size is dropped and the
  // connection kept, while 262145 bytes close it.
  const Case cases[] = {
      {"small", 1000, true},
      {"at the limit", 256 << 10, true},
      {"one byte over the limit", (256 << 10) + 1, false},
      {"large", 4 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    const std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(c.bodySize) +
        "\r\n\r\n" + std::string(c.bodySize, 'x');
    // The server may answer before it has read everything.
    std::thread sender([&] { conn.Send(request); });
    std::optional<RawResponse> resp = conn.Read();
    // Joined before the first assertion, because ASSERT_TRUE returns from the test and destroying
    // a joinable thread ends the process. The thread also uses conn and request by reference.
    sender.join();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ignored");
    if (c.keepsOpen) {
      EXPECT_EQ(resp->Header("Connection"), std::nullopt);
      // Were any of the unread body left in the stream, this request would be read from the middle
      // of it and fail.
      conn.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_TRUE(conn.Read());
    } else {
      EXPECT_EQ(resp->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST_F(ApiConnectionTest, BodyReadFailsWhenTheBodyIsCutShortOrBroken) {
  Serve(Echo);
  struct Case {
    const char* name;
    std::string request;
    std::string failure;
  };
  // Chunk sizes are hexadecimal, so "10" promises 16 bytes and only three arrive. "zz" is no
  // number at all, which is reported as a bad chunk rather than as an early end.
  const Case cases[] = {
      {"client stops sending",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789",
       "unexpected EOF / unexpected EOF\n"},
      {"client stops within a chunk",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "unexpected EOF / unexpected EOF\n"},
      {"broken chunk size",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "bad chunk / bad chunk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    conn.Send(c.request);
    // Ends only the sending direction: the server sees the end of the stream, and the answer can
    // still be read.
    conn.ShutdownWrite();
    std::optional<RawResponse> resp = conn.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(resp->body, c.failure);
    // After a broken body the server cannot tell where a next request would begin, so the
    // connection has to end.
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST_F(ApiConnectionTest, HandlerFinishesAfterTheClientHasGone) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> written{0};
  Serve([&](const api::Request& req) {
    api::Response resp;
    resp.body = std::string(1 << 20, 'z');  // more than the socket buffers take
    if (req.path == "/slow") {
      started.set_value();
      released.wait();
      resp.afterWrite = [&] { ++written; };
    }
    // Only the slow answer is counted: the next one's afterWrite runs after
    // its client has read it, when this test's locals may be gone.
    return resp;
  });

  auto client = std::make_unique<RawConnection>(port());
  client->Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  started.get_future().wait();
  client.reset();
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (written.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(written.load(), 1);

  // Writing to the closed connection harmed nothing.
  RawConnection next(port());
  next.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> resp = next.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body.size(), size_t{1} << 20);
}

// A handler can tell, while it runs, that its client has hung up (so that a
// long search stops): not while the client waits, and once it has gone.
TEST_F(ApiConnectionTest, HandlerLearnsThatItsClientHasHungUp) {
  std::promise<void> started;
  std::promise<std::pair<bool, bool>> seen;  // gone at the start, gone at the end
  Serve([&](const api::Request& req) {
    const bool goneAtStart = req.clientGone && req.clientGone();
    started.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (req.clientGone && !req.clientGone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    seen.set_value({goneAtStart, req.clientGone && req.clientGone()});
    return api::Response();
  });
  auto client = std::make_unique<RawConnection>(port());
  client->Send("GET /find?q=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  started.get_future().wait();
  client.reset();
  const auto [goneAtStart, goneAtEnd] = seen.get_future().get();
  EXPECT_FALSE(goneAtStart);
  EXPECT_TRUE(goneAtEnd);
}

TEST_F(ApiConnectionTest, HandlerThatThrowsCostsOnlyItsConnection) {
  LogCapture log;
  Serve([](const api::Request& req) -> api::Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    return Ignore(req);
  });
  RawConnection thrower(port());
  thrower.Send("GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Once the client sees the close, the log entry is expected to be there, so the messages are
  // read only after this wait.
  EXPECT_TRUE(thrower.WaitClosed());
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The prefix stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(messages[0].starts_with("http: panic serving 127.0.0.1:")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(": boom")) << messages[0];

  std::optional<RawResponse> resp = Exchange(port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ignored");
}

TEST_F(ApiConnectionTest, HostMustBeAHostWithAnOptionalPort) {
  Serve(Ignore);
  struct Case {
    std::string request;
    std::string status;  // "" for the handler's answer
    std::string body;
  };
  auto get = [](std::string_view version, std::string_view host) {
    return "GET / HTTP/" + std::string(version) + "\r\nHost: " + std::string(host) + "\r\n\r\n";
  };
  const std::string malformed = "400 Bad Request: malformed Host header";
  // An empty Host is accepted, but HTTP/1.1 refuses a request without the field; HTTP/1.0 may
  // leave it out, yet a malformed one is refused there too. An escape needs two hex digits, so
  // "my%20host:" passes, with its empty port, and "bad%zzescape" does not.
  const Case cases[] = {
      {get("1.1", "example.com"), "", "ignored"},
      {get("1.1", "example.com:9900"), "", "ignored"},
      {get("1.1", "127.0.0.1:80"), "", "ignored"},
      {get("1.1", "[::1]:9900"), "", "ignored"},
      {get("1.1", "[v7.a:b]"), "", "ignored"},
      {get("1.1", "my%20host:"), "", "ignored"},
      {get("1.1", "a-b_c~d!$&'()*+,;="), "", "ignored"},
      {get("1.1", ""), "", "ignored"},
      {get("1.0", "a b"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "a b"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "<x>"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "user@host"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "host:80x"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "host:80:81"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "host/path"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "bad%zzescape"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "[::1"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "[::1]x"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "[fe80::1%25eth0]"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "[not-ipv6]"), "HTTP/1.1 400 Bad Request", malformed},
      {get("1.1", "[v.x]"), "HTTP/1.1 400 Bad Request", malformed},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.0\r\n\r\n", "", "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(port());
    conn.Send(c.request);
    std::optional<RawResponse> resp = conn.Read();
    ASSERT_TRUE(resp);
    // Only the end of the status line is compared for accepted requests, as they come in both HTTP
    // versions. Refusals are expected as HTTP/1.1 even for a 1.0 request.
    if (c.status.empty()) {
      EXPECT_TRUE(resp->statusLine.ends_with(" 200 OK")) << resp->statusLine;
    } else {
      EXPECT_EQ(resp->statusLine, c.status);
    }
    EXPECT_EQ(resp->body, c.body);
    if (!c.status.empty()) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

// Threads go back to waiting once their connection has closed: connections
// one after another take no new thread each.
TEST_F(ApiConnectionTest, ThreadOfAClosedConnectionServesTheNext) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  Serve([&](const api::Request&) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return api::Response();
  });
  for (int i = 0; i < 8; ++i) {
    RawConnection conn(port());
    conn.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(conn.Read());
    EXPECT_TRUE(conn.WaitClosed());
    conn.Close();
    // The server's thread reads until the client has closed too; let it
    // see that and go back to waiting (generously, for loaded machines).
    std::this_thread::sleep_for(100ms);
  }
  // The one that served, and the one it started to wait for the next
  // connection meanwhile; not a thread a connection.
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 2u);
}

// Connections that arrive together still get a thread each.
TEST_F(ApiConnectionTest, ConnectionsAtOnceGetAThreadEach) {
  constexpr int kClients = 8;
  std::mutex mu;
  std::condition_variable arrived;
  // Never reset between rounds, so it counts the handlers of the whole test.
  int waiting = 0;  // handlers that have started
  int goal = 0;     // handlers to wait for in this round
  Serve([&](const api::Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    // Only the last arrival makes the condition true, and it has to wake all the others.
    arrived.notify_all();
    // Every handler waits for all the others: one thread per connection.
    arrived.wait_for(lock, 10s, [&] { return waiting >= goal; });
    api::Response resp;
    // Normally equal to goal. If too few threads ran, the wait would time out and the answer would
    // carry a smaller number, which the client's check catches.
    resp.body = std::to_string(waiting);
    return resp;
  });
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mu);
      // 8 in the first round and 16 in the second, because waiting still holds the first 8. It is
      // set before any client of the round connects, so no handler sees the old goal.
      goal = kClients * (round + 1);
    }
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawConnection>(port()));
      // All requests are sent before any answer is read; reading here would wait on handlers whose
      // requests have not been sent yet.
      clients.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    for (auto& client : clients) {
      std::optional<RawResponse> resp = client->Read();
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->body, std::to_string(kClients * (round + 1)));
    }
  }
}

TEST_F(ApiConnectionTest, ListensOnEveryInterfaceOrFailsWithTheReason) {
  Serve(Ignore, ":0");
  ASSERT_NE(port(), 0);
  std::optional<RawResponse> resp = Exchange(port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ignored");

  const std::string taken = "127.0.0.1:" + std::to_string(port());
  struct Case {
    ListenAddress address;
    std::string failure;
    int sysErrno;
  };
  const Case cases[] = {
      {{"127.0.0.1", port(), taken},
       "listen tcp " + taken + ": bind: address already in use",
       EADDRINUSE},
      {{"192.0.2.1", 0, "192.0.2.1:0"},
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address",
       EADDRNOTAVAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.text);
    api::Listener other(Ignore);
    Status status = other.Listen(c.address);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.failure);
    EXPECT_EQ(status.error().sysErrno(), c.sysErrno);
  }
}

TEST_F(ApiConnectionTest, CloseEndsIdleConnectionsAndServe) {
  Serve(Ignore);
  // Three states a connection can be in at closing: nothing sent, a request cut off within a field
  // name, and one answered and kept open.
  RawConnection silent(port()), halfway(port()), answered(port());
  halfway.Send("GET / HTTP/1.1\r\nHo");
  answered.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Waiting for the answer makes sure that this connection is past its request before the listener
  // closes.
  ASSERT_TRUE(answered.Read());

  listener->Close();
  serving.join();
  // Serve reports an error even when it ends because of Close; the text tells this case from a
  // real failure.
  ASSERT_FALSE(serveResult);
  EXPECT_EQ(serveResult.error().text(), "http: Server closed");
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(halfway.WaitClosed());
  EXPECT_TRUE(answered.WaitClosed());
}

size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A connection that waits for its next request holds no thread: 2,000 of
// them, each answered once, add no more threads than the pool holds, and
// each is answered again.
TEST_F(ApiConnectionTest, IdleKeepAliveConnectionsHoldNoThread) {
  constexpr size_t kConnections = 2000;
  // Both ends of every connection are in this process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t needed = 2 * kConnections + 256;
  if (saved.rlim_max < needed) GTEST_SKIP() << "fewer than " << needed << " descriptors allowed";
  rlimit raised = saved;
  raised.rlim_cur = std::max(saved.rlim_cur, needed);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  Serve(Ignore);
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    clients.back()->Send(request);
    std::optional<RawResponse> resp = clients.back()->Read();
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->body, "ignored");
  }
  // A thread each would be 2,000 more, for good; the pool that served them
  // is bounded.
  EXPECT_LE(ThreadCount(), before + api::DefaultConnectionThreads());
  for (auto& client : clients) {
    client->Send(request);
    std::optional<RawResponse> resp = client->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ignored");
  }
  clients.clear();
  listener->Close();
  serving.join();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A head that comes in part is kept with its connection, which waits for the
// rest without a thread: many such connections are each answered once their
// heads are whole, on no more threads than the pool holds.
TEST_F(ApiConnectionTest, HeadsThatComeInPartHoldNoThread) {
  constexpr int kConnections = 200;  // over the pool, which each would hold
  Serve(Echo);
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    clients.back()->Send("POST / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(5000, 'a'));
  }
  // Give the pool time to take them all (it would keep them, if they held
  // threads); a loaded machine only makes this test weaker.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(ThreadCount(), before + api::DefaultConnectionThreads());
  for (int i = 0; i < kConnections; ++i) {
    clients[i]->Send("\r\nContent-Length: 2\r\n\r\n" + std::to_string(i % 10) + "!");
  }
  for (int i = 0; i < kConnections; ++i) {
    std::optional<RawResponse> resp = clients[i]->Read();
    ASSERT_TRUE(resp) << "connection " << i;
    EXPECT_EQ(resp->body, std::to_string(i % 10) + "!");
  }
}

// A connected pair of sockets: the client's end, and the server's.
std::pair<FileDescriptor, FileDescriptor> Connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

void SendAll(const FileDescriptor& to, std::string_view bytes) {
  ASSERT_EQ(::send(to.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// How many answers come on `fd` before `expected` have come or it closes.
size_t CountAnswers(const FileDescriptor& fd, size_t expected) {
  std::string got;
  char buffer[65536];
  auto count = [&got] {
    size_t n = 0;
    for (size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (ssize_t n; count() < expected && (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  return count();
}

// The pool never runs more than its threads at once: connections beyond
// them wait until a thread is free, and every one is served once it has
// bytes.
TEST(ConnectionThreadsTest, ServesOnAtMostItsThreadsAndQueuesTheRest) {
  constexpr int kThreads = 2, kConnections = 6;
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, most = 0, served = 0;
  bool released = false;
  api::ConnectionThreads threads(
      [&](api::Connection&, const std::function<bool()>&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++served;
        changed.notify_all();
        return api::Served{};
      },
      [](FileDescriptor, std::shared_ptr<api::Feed>) {}, kThreads);
  std::vector<FileDescriptor> clients;
  std::vector<FileDescriptor> silent;  // never send, so never served
  for (int i = 0; i < kConnections; ++i) {
    auto [client, server] = Connected();
    SendAll(client, "x");
    clients.push_back(std::move(client));
    ASSERT_TRUE(threads.Add(std::move(server)));
    auto [quiet, quietServer] = Connected();
    silent.push_back(std::move(quiet));
    ASSERT_TRUE(threads.Add(std::move(quietServer)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == kThreads; }));
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return served == kConnections; }));
    EXPECT_EQ(most, kThreads);
  }
  // Each connection was closed once served (with its byte unread, which a
  // local socket reports as a reset).
  for (const FileDescriptor& client : clients) {
    char byte;
    EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(served, kConnections) << "a connection without bytes was served";
  }
  threads.Close();
  for (const FileDescriptor& quiet : silent) {
    char byte;
    EXPECT_EQ(::recv(quiet.get(), &byte, 1, 0), 0) << "Close closes the waiting ones";
  }
}

// A busy connection gives its thread up to one that waits for it: with one
// thread, a connection whose requests keep coming lets the next connection
// be served after its current answer.
TEST(ConnectionThreadsTest, ABusyConnectionLetsTheWaitingOneGoFirst) {
  constexpr int kRequests = 50;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> served;  // paths, in the order answered
  bool secondHandedOver = false;
  const api::Handler handler = [&](const api::Request& req) {
    std::unique_lock lock(mu);
    served.push_back(req.path);
    // The first answer waits until the other connection waits for the thread.
    changed.wait(lock, [&] { return secondHandedOver; });
    return api::Response();
  };
  api::ConnectionThreads threads(
      [&](api::Connection& conn, const std::function<bool()>& othersWaiting) {
        return conn.Serve(handler, othersWaiting);
      },
      [](FileDescriptor, std::shared_ptr<api::Feed>) {}, 1);
  auto [busy, busyServer] = Connected();
  auto [other, otherServer] = Connected();
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) pipelined += "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n";
  SendAll(busy, pipelined);
  ASSERT_TRUE(threads.Add(std::move(busyServer)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !served.empty(); }));
  }
  SendAll(other, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(threads.Add(std::move(otherServer)));
  {
    std::lock_guard lock(mu);
    secondHandedOver = true;
    changed.notify_all();
  }
  EXPECT_EQ(CountAnswers(other, 1), 1u);
  EXPECT_EQ(CountAnswers(busy, kRequests), static_cast<size_t>(kRequests));
  threads.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), static_cast<size_t>(kRequests + 1));
  EXPECT_EQ(served[0], "/busy");
  EXPECT_EQ(served[1], "/other") << "the waiting connection is served after one answer";
}

TEST(ApiDateTest, DateFieldIsInGMT) {
  const std::chrono::system_clock::time_point t{std::chrono::seconds(1136214245)};
  EXPECT_EQ(api::FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // 300 days are 42 weeks and 6 days, so Monday becomes Sunday, and day 2 of the year becomes day
  // 302, October 29. The extra half second is dropped, not rounded up.
  EXPECT_EQ(api::FormatHTTPDate(t + 24h * 300 + 500ms), "Sun, 29 Oct 2006 15:04:05 GMT");
}

// The delay is 5ms times 2 to the power of failures - 1: the eighth gives 640ms, and the ninth
// would give 1280ms but is held at 1s. The 40th checks that the cap still holds where plain
// doubling would go far beyond a 32-bit count.
TEST(ApiAcceptRetryTest, DelayDoublesFromFiveMillisecondsToOneSecond) {
  const std::pair<int, std::string> delays[] = {
      {1, "5ms"},   {2, "10ms"},  {3, "20ms"},  {4, "40ms"}, {5, "80ms"},
      {6, "160ms"}, {7, "320ms"}, {8, "640ms"}, {9, "1s"},   {40, "1s"},
  };
  for (const auto& [failures, text] : delays) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(api::FormatDuration(api::AcceptRetryDelay(failures)), text);
  }
  EXPECT_EQ(api::FormatDuration(0ms), "0s");
  // From one second up the text is in seconds, with a fraction only as long as needed.
  EXPECT_EQ(api::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(api::FormatDuration(2250ms), "2.25s");
}

TEST_F(ApiConnectionTest, AcceptIsRetriedWhileDescriptorsRunOut) {
  LogCapture log;
  // What runs while descriptors are short runs once before: the sanitizers
  // need descriptors of their own to check a type the first time.
  const boost::system::error_code tooMany(EMFILE, boost::system::system_category());
  EXPECT_EQ(api::ErrorText(tooMany), "too many open files");
  Serve(Ignore);
  // One answer first, so that the threads that accept and serve have
  // started, and what they run has run once.
  ASSERT_TRUE(Exchange(port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  RawConnection client;  // its socket exists before the descriptors run out
  const uint16_t serverPort = port();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  fillers.reserve(lowered.rlim_cur);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  // The kernel completes the connection; the server cannot take it yet.
  const bool connected = client.Connect(serverPort);
  std::vector<std::string> errors;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (errors.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    errors = log.messages();
  }

  // The limit first, so that descriptors are plentiful again at once.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(connected);
  const std::string prefix =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(serverPort) +
      ": accept: too many open files; retrying in ";
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], prefix + "5ms");
  EXPECT_EQ(errors[1], prefix + "10ms");
  EXPECT_EQ(errors[2], prefix + "20ms");

  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> resp = client.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "ignored");
}

}  // namespace
}  // namespace tessaly::testing
