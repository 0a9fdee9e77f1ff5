// The service's settings TESSALY_ADDR and TESSALY_TOKEN in the whole service
// against a loopback analysis stand-in: where it listens, what a bad address
// does, the warning and the page's notice when it listens beyond loopback
// without a token, which requests need the token, and that the token is
// never logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/auth.h"
#include "processor/document.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;
const std::string kToken = "s3cret-Token_value";

// Connects `conn` to `port` once the service has bound it; false when it
// does not within kTimeout.
bool ConnectWhenListening(std::optional<RawConnection>& conn, uint16_t port,
                          ServiceProcess& service) {
  // The service runs in a process of its own, so its port may open only some time after the caller
  // has started it. Each try uses a new connection, and the deadline is looked at after a try, so
  // there is at least one. A timeout marks the test failed here, with the service's log, and
  // callers stop on the false.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    conn.emplace();
    if (conn->Connect(port)) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "not listening on " << port << "\n" << service.output();
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A bad address must end the start before anything listens. Host and port are split at the last
// colon, so "::1:9900" gives the host "::1" and is refused for its lack of brackets, while
// "[::1:9900" gives "[::1", whose bracket is not closed. A number alone is not taken for a port.
// Ports 0 and 65536 lie just outside the range 1 to 65535.
TEST(ServiceSettingsTest, BadAddressEndsTheStartWithStatusOne) {
  struct Case {
    std::string addr;
    std::string reason;
  };
  const Case cases[] = {
      {"9900", "missing port"},
      {"localhost", "missing port"},
      {"127.0.0.1:", "invalid port \"\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {":0", "invalid port \"0\""},
      {":65536", "invalid port \"65536\""},
      {"::1:9900", "invalid host \"::1\" (IPv6 addresses go in brackets)"},
      {"[::1:9900", "invalid IPv6 address \"[::1\""},
      {"[nonsense]:9900", "invalid IPv6 address \"[nonsense]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    TempDir home;
    ServiceProcess service({{"HOME", home.path()}, {"TESSALY_ADDR", c.addr}});
    EXPECT_EQ(service.WaitExit(kTimeout), 1) << service.output();
    const std::string output = service.output();
    EXPECT_NE(output.find(": Invalid TESSALY_ADDR \"" + c.addr + "\": " + c.reason + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("API server starting"), std::string::npos) << output;
  }
}

TEST(ServiceSettingsTest, ListensOnTheAddressAndAsksForTheToken) {
  FakeAnalysisServer analysis;
  TempDir home;
  const uint16_t port = FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServiceProcess service({{"HOME", home.path()}, {"TESSALY_ADDR", addr}, {"TESSALY_TOKEN", kToken}},
                         "", TESSALY_TEST_SERVICE, {"--analysis-url", analysis.url()});
  ASSERT_TRUE(service.WaitForLog("API server starting on " + addr + "\n", kTimeout))
      << service.output();
  ASSERT_TRUE(service.WaitForLog("Tessaly running on " + addr + "\n", kTimeout))
      << service.output();
  std::optional<RawConnection> conn;
  ASSERT_TRUE(ConnectWhenListening(conn, port, service));

  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // "" when not checked
  };
  // fields holds whole header lines, each with its own CRLF; the last CRLF added here is the blank
  // line that ends the header.
  auto get = [](const std::string& target, const std::string& fields = "",
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
  };
  // The token is checked before the path is looked up, so an unknown path gives 401 and not 404.
  // No Authorization at all and a wrong one get different texts, and the right token under Basic
  // counts as wrong. The page and its scripts have to load before the page can send a token, and
  // browsers send a pre-flight without Authorization, so these stay open.
  const Case cases[] = {
      {"health needs none", get("/health"), "200 OK", "{\"status\":\"ok\"}\n"},
      {"the page needs none", get("/"), "200 OK", ""},
      {"nor its scripts", get("/app/main.js"), "200 OK", ""},
      {"docs without the token", get("/docs"), "401 Unauthorized",
       "Authorization: Bearer <token> required\n"},
      {"docs with a wrong token", get("/docs", "Authorization: Bearer nope\r\n"),
       "401 Unauthorized", "Invalid bearer token\n"},
      {"docs with the token's prefix",
       get("/docs", "Authorization: Bearer " + kToken.substr(0, 5) + "\r\n"), "401 Unauthorized",
       "Invalid bearer token\n"},
      {"docs with another scheme", get("/docs", "Authorization: Basic " + kToken + "\r\n"),
       "401 Unauthorized", "Invalid bearer token\n"},
      {"docs with the token", get("/docs", bearer), "200 OK", "{\"count\":0,\"docs\":[]}\n"},
      {"scheme in lower case", get("/docs", "Authorization: bearer " + kToken + "\r\n"), "200 OK",
       "{\"count\":0,\"docs\":[]}\n"},
      {"search", get("/search?q=x"), "401 Unauthorized", ""},
      {"tags", get("/tags"), "401 Unauthorized", ""},
      {"tags with the token", get("/tags", bearer), "200 OK", "{\"count\":0,\"tags\":[]}\n"},
      {"vendors", get("/vendors?prefix=a"), "401 Unauthorized", ""},
      {"doc", get("/doc/aaaaaaaaaaaa"), "401 Unauthorized", ""},
      {"file", get("/file/aaaaaaaaaaaa"), "401 Unauthorized", ""},
      {"ledger", get("/expenses.csv"), "401 Unauthorized", ""},
      {"ledger with the token", get("/expenses.csv", bearer), "404 Not Found",
       "No expenses exported yet\n"},
      {"unknown path", get("/nowhere"), "401 Unauthorized", ""},
      {"upload", get("/ingest", "Content-Length: 0\r\n", "POST"), "401 Unauthorized", ""},
      {"status", get("/status"), "401 Unauthorized", ""},
      {"try again", get("/status/retry", "Content-Length: 0\r\n", "POST"), "401 Unauthorized", ""},
      {"try again with the token", get("/status/retry", "Content-Length: 0\r\n" + bearer, "POST"),
       "200 OK", "{\"retried\":[]}\n"},
      {"inbox removal", get("/inbox/notes.txt", "", "DELETE"), "401 Unauthorized", ""},
      {"pre-flight needs none", get("/docs", "", "OPTIONS"), "200 OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests share one connection, one after another, so a 401 must leave it open and in
    // step for the next case.
    conn->Send(c.request);
    std::optional<RawResponse> resp = conn->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusLine, "HTTP/1.1 " + c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
    // Sent with refusals too, since a browser hides a response without it from a page of another
    // origin. Authorization is in the list below because a token is set; without one the list is
    // just Content-Type.
    EXPECT_EQ(resp->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(resp->Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    if (c.status == "401 Unauthorized") {
      EXPECT_EQ(resp->Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
  // Looked for after the exit, when the log is complete, and by the first six characters, so that
  // a shortened token would be found as well.
  EXPECT_EQ(service.output().find(kToken.substr(0, 6)), std::string::npos) << service.output();
}

TEST(ServiceSettingsTest, WorkersReachTheWatcherAndABadCountEndsTheStart) {
  TempDir home;
  const uint16_t port = FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServiceProcess service({{"HOME", home.path()}, {"TESSALY_ADDR", addr}, {"TESSALY_WORKERS", "3"}});
  std::optional<RawConnection> conn;
  ASSERT_TRUE(ConnectWhenListening(conn, port, service));
  conn->Send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> status = conn->Read();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->statusLine, "HTTP/1.1 200 OK");
  // rfind from position 0 matches only at the start of the body, so this is a starts-with check.
  EXPECT_EQ(status->body.rfind("{\"workers\":3,", 0), 0u) << status->body;
  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();

  TempDir other;
  // 0 lies just below the range of 1 to 64. No address is set, as the start has to end before it
  // listens.
  ServiceProcess refused({{"HOME", other.path()}, {"TESSALY_WORKERS", "0"}});
  EXPECT_EQ(refused.WaitExit(kTimeout), 1) << refused.output();
  EXPECT_NE(
      refused.output().find(": Invalid TESSALY_WORKERS \"0\": not a whole number from 1 to 64\n"),
      std::string::npos)
      << refused.output();
  EXPECT_EQ(refused.output().find("API server starting"), std::string::npos);
}

// "03/04/2025" is 4 March or 3 April, depending on the order. A setting that is not empty wins
// over the locale; otherwise LC_ALL comes before LC_TIME and LC_TIME before LANG. Here en_US and
// en_PH put the month first, the other locales, or none, the day. Under ymd the text gives no
// date, as it does not begin with a year.
TEST(ServiceSettingsTest, DateOrderReadsDatesWhoseDayAndMonthCanSwap) {
  struct Case {
    ServiceProcess::Environment settings;
    std::string read;  // document_date of "03/04/2025"; "" for none
  };
  const Case cases[] = {
      {{{"TESSALY_DATE_ORDER", "mdy"}, {"LANG", "de_DE.UTF-8"}}, "2025-03-04"},
      {{{"TESSALY_DATE_ORDER", "dmy"}, {"LANG", "en_US.UTF-8"}}, "2025-04-03"},
      {{{"TESSALY_DATE_ORDER", "ymd"}}, ""},
      {{{"TESSALY_DATE_ORDER", ""}, {"LANG", "en_US.UTF-8"}}, "2025-03-04"},
      {{{"LANG", "en_GB.UTF-8"}}, "2025-04-03"},
      {{{"LC_TIME", "en_PH.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "2025-03-04"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}}, "2025-04-03"},
      {{}, "2025-04-03"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.settings) shown += name + "=" + value + " ";
    SCOPED_TRACE(shown);
    TempDir home;
    processor::Document doc;
    doc.ID = "aaaaaaaaaaaa";
    doc.Hash = std::string(64, 'a');
    doc.Date = "03/04/2025";
    // Written before the service starts, so that it finds the document in its catalogue. The
    // catalogue holds the date as text, and the order is applied when it is read.
    WriteTestFile(home / "documents/index/master.json",
                  processor::IndexJson({std::make_shared<const processor::Document>(doc)}));
    const uint16_t port = FreeLoopbackPort();
    ServiceProcess::Environment env = c.settings;
    env["HOME"] = home.path();
    env["TESSALY_ADDR"] = "127.0.0.1:" + std::to_string(port);
    ServiceProcess service(env);
    std::optional<RawConnection> conn;
    ASSERT_TRUE(ConnectWhenListening(conn, port, service));
    // The date filters read the date in the order, as sorting does.
    conn->Send("GET /find?from=2025-03-04&to=2025-04-03 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::optional<RawResponse> found = conn->Read();
    ASSERT_TRUE(found);
    // The request's range runs from one possible reading to the other, ends included, so either is
    // found and only the returned date tells which was used.
    const std::string date = "\"document_date\":\"" + c.read + "\"";
    if (c.read.empty()) {
      EXPECT_EQ(found->body.rfind("{\"count\":0,", 0), 0u) << found->body;
    } else {
      EXPECT_EQ(found->body.rfind("{\"count\":1,", 0), 0u) << found->body;
      EXPECT_NE(found->body.find(date), std::string::npos) << found->body;
    }
    service.Stop(SIGTERM);
    EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
  }

  TempDir other;
  ServiceProcess refused({{"HOME", other.path()}, {"TESSALY_DATE_ORDER", "d/m/y"}});
  EXPECT_EQ(refused.WaitExit(kTimeout), 1) << refused.output();
  EXPECT_NE(refused.output().find(": Invalid TESSALY_DATE_ORDER \"d/m/y\": not dmy, mdy or ymd\n"),
            std::string::npos)
      << refused.output();
  EXPECT_EQ(refused.output().find("API server starting"), std::string::npos);
}

// An empty TESSALY_TOKEN is the same as none: a request without Authorization is let in, and the
// allowed headers no longer list it.
TEST(ServiceSettingsTest, EmptyTokenAsksForNothing) {
  // Unset settings (loopback, port 9900, no token) are what the Binary* tests
  // run with.
  TempDir home;
  const uint16_t port = FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServiceProcess service({{"HOME", home.path()}, {"TESSALY_ADDR", addr}, {"TESSALY_TOKEN", ""}});
  std::optional<RawConnection> conn;
  ASSERT_TRUE(ConnectWhenListening(conn, port, service));
  conn->Send("GET /docs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> docs = conn->Read();
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(docs->Header("Access-Control-Allow-Headers"), "Content-Type");
  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
}

TEST(ServiceSettingsTest, ListeningBeyondLoopbackWithoutATokenIsWarnedOf) {
  const std::string warning =
      "Warning: listening on {addr} without TESSALY_TOKEN: anyone on the network can read and "
      "change the archive; set TESSALY_TOKEN (see the README)\n";
  struct Case {
    std::string host;  // before ":<port>"
    std::string token;
    bool warned;
  };
  const Case cases[] = {
      {"", "", true},           {"0.0.0.0", "", true},    {"", kToken, false},
      {"127.0.0.1", "", false}, {"localhost", "", false},
  };
  for (const Case& c : cases) {
    const uint16_t port = FreeLoopbackPort();
    const std::string addr = c.host + ":" + std::to_string(port);
    SCOPED_TRACE(addr + (c.token.empty() ? "" : " with a token"));
    TempDir home;
    ServiceProcess service(
        {{"HOME", home.path()}, {"TESSALY_ADDR", addr}, {"TESSALY_TOKEN", c.token}});
    std::optional<RawConnection> conn;
    ASSERT_TRUE(ConnectWhenListening(conn, port, service));
    conn->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::optional<RawResponse> page = conn->Read();
    ASSERT_TRUE(page);
    // Stopped before the log is searched, so that a warning not found there is really absent and
    // not just late.
    service.Stop(SIGTERM);
    EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
    std::string expected = warning;
    // 6 is the length of {addr}. The warning shows the address as it was set, so with an empty
    // host it reads ":" and the port.
    expected.replace(expected.find("{addr}"), 6, addr);
    EXPECT_EQ(service.output().find(expected) != std::string::npos, c.warned) << service.output();
    // The page shows its notice exactly then.
    EXPECT_EQ(page->body.find("<body data-open-to-network>") != std::string::npos, c.warned);
  }
}

// The scheme is matched in any case and may be followed by more than one space, but the token must
// match in case and in length: with "abc" set, "ab", "abcd" and "ABC" fail. The scheme without a
// token and the token without a scheme fail too.
TEST(BearerTokenTest, MatchesOnlyTheExactToken) {
  struct Case {
    std::string authorization;
    bool expected;
  };
  const Case cases[] = {
      {"Bearer abc", true}, {"bearer abc", true},  {"BEARER  abc", true}, {"Bearer abcd", false},
      {"Bearer ab", false}, {"Bearer ", false},    {"Bearer", false},     {"Basic abc", false},
      {"abc", false},       {"Bearer ABC", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::HasBearerToken(c.authorization, "abc"), c.expected) << c.authorization;
  }
}

}  // namespace
}  // namespace tessaly::testing
