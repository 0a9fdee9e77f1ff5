// Who may talk to the service: host names, other origins and the settings
// that allow them, over real sockets against a served data root, on every
// route (reads, the upload, and the routes that change documents), with what
// an other-origin request leaves behind checked on disk.
#include "api/request_origin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

// Checks the host and origin rules from the inside out: first the parsing and matching functions
// alone, then ReadConfig fed from a map in place of the environment, then a running server reached
// by raw HTTP. The server tests share a fixture whose Serve writes a data root and starts the
// server on it, after which Send can issue requests to its port. One ordered table of routes is
// run both with refused origins, after which the files must be unchanged, and with accepted ones,
// where the same requests must take effect. Serve has to come before any use of port or Send.
TEST(RequestOriginTest, KnownHosts) {
  api::OriginRules rules;
  rules.machineName = "Desk";
  rules.listedHosts = {"archive.example"};
  struct Case {
    std::string host;
    bool known;
  };
  // Any well-formed IP address is known, but a name that merely begins with one, such as
  // 127.0.0.1.nip.io, is not. Names under localhost pass, while a listed host matches only as a
  // whole, so sub.archive.example fails. The machine's name is accepted bare and with .local, and
  // letter case does not matter.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"192.168.1.20", true},
      {"[::1]", true},
      {"[fe80::1]", true},
      {"desk", true},
      {"desk.local", true},
      {"Desk.Local", true},
      {"archive.example", true},
      {"ARCHIVE.example", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"xlocalhost", false},
      {"desk.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"sub.archive.example", false},
      {"[nonsense]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::IsKnownHost(api::SplitHost(c.host).host, rules), c.known) << c.host;
  }
}

TEST(RequestOriginTest, ReadsOrigins) {
  struct Case {
    std::string text;
    std::optional<api::WebOrigin> origin;
  };
  // Scheme and host come out in lower case, and a missing port becomes 80 for http or 443 for
  // https. One trailing slash is tolerated but a path is not, and 99999 is above the highest port,
  // 65535. The entries with nullopt must give an error instead of an origin.
  const Case cases[] = {
      {"http://localhost:9900", api::WebOrigin{"http", "localhost", 9900}},
      {"HTTP://LocalHost:9900", api::WebOrigin{"http", "localhost", 9900}},
      {"http://localhost", api::WebOrigin{"http", "localhost", 80}},
      {"https://example.org", api::WebOrigin{"https", "example.org", 443}},
      {"https://example.org/", api::WebOrigin{"https", "example.org", 443}},
      {"http://[::1]:9900", api::WebOrigin{"http", "[::1]", 9900}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"localhost:9900", std::nullopt},
      {"http://", std::nullopt},
      {"http://a b", std::nullopt},
      {"http://example.org/path", std::nullopt},
      {"http://example.org:99999", std::nullopt},
      {"file://x", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<api::WebOrigin> origin = api::ParseWebOrigin(c.text);
    // Stops the test when only one side holds a value, so both dereferences below have something
    // to read.
    ASSERT_EQ(origin.has_value(), c.origin.has_value()) << c.text;
    if (origin) {
      EXPECT_EQ(*origin, *c.origin) << c.text;
    }
  }
}

TEST(ConfigTest, ReadsTheSettings) {
  using Env = std::map<std::string, std::string>;
  // ReadConfig asks for its settings through a function, so each case can supply its own map
  // without touching the process environment. A name missing from the map reads as unset, which is
  // distinct from one set to an empty string.
  auto read = [](const Env& env) {
    return ReadConfig([&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };

  const Result<Config> defaults = read({});
  ASSERT_TRUE(defaults);
  // By default there is one listener for IPv4 loopback and one for IPv6, shown to the user under
  // the single name localhost.
  EXPECT_EQ(defaults->listen.addresses,
            (std::vector<ListenAddress>{{"127.0.0.1", 9900, "127.0.0.1:9900"},
                                        {"::1", 9900, "[::1]:9900"}}));
  EXPECT_EQ(defaults->listen.shown, "localhost:9900");
  EXPECT_TRUE(defaults->listen.loopbackOnly);
  // A setting that is present but empty counts as unset and takes the default.
  EXPECT_EQ(read({{"TESSALY_ADDR", ""}})->listen.shown, "localhost:9900");

  struct Case {
    std::string addr;
    std::string host;
    uint16_t port;
    bool loopbackOnly;
  };
  const Case addresses[] = {
      {":9900", "", 9900, false},
      {"0.0.0.0:9900", "0.0.0.0", 9900, false},
      {"192.168.1.20:9900", "192.168.1.20", 9900, false},
      {"[::]:9900", "::", 9900, false},
      {"box.example:80", "box.example", 80, false},
      {"127.0.0.1:9901", "127.0.0.1", 9901, true},
      {"127.1.2.3:9900", "127.1.2.3", 9900, true},
      {"[::1]:9900", "::1", 9900, true},
      {"localhost:65535", "localhost", 65535, true},
  };
  for (const Case& c : addresses) {
    const Result<Config> config = read({{"TESSALY_ADDR", c.addr}});
    ASSERT_TRUE(config) << c.addr;
    // The host loses the brackets of an IPv6 address, while the third field keeps the setting's
    // text as it was given.
    EXPECT_EQ(config->listen.addresses, (std::vector<ListenAddress>{{c.host, c.port, c.addr}}));
    EXPECT_EQ(config->listen.shown, c.addr);
    EXPECT_EQ(config->listen.loopbackOnly, c.loopbackOnly) << c.addr;
  }

  // Spaces around entries, the empty entry after the last comma and an origin's trailing slash are
  // all dropped. The https origin gains port 443 and the host names are put in lower case.
  const Result<Config> lists =
      read({{"TESSALY_ORIGINS", " http://phone.example:8080 ,https://a.example/,"},
            {"TESSALY_HOSTS", "Archive.Example, nas"},
            {"TESSALY_TOKEN", "t0ken"}});
  ASSERT_TRUE(lists) << lists.error().text();
  EXPECT_EQ(lists->origins, (std::vector<api::WebOrigin>{{"http", "phone.example", 8080},
                                                         {"https", "a.example", 443}}));
  EXPECT_EQ(lists->hosts, (std::vector<std::string>{"archive.example", "nas"}));
  EXPECT_EQ(lists->token, "t0ken");

  // The whole-number settings: the default, the ends of the range, and the
  // same refusals for each.
  struct Whole {
    const char* name;
    // A pointer to member lets one loop check three different fields of Config.
    int Config::*field;
    int byDefault;
    // The first and last of the good values must be the ends of the allowed range, because the
    // expected error text is built from them.
    std::vector<std::string> good, bad;
  };
  // Text refused for every setting: spaces, a plus sign, a fraction or a hex prefix must not be
  // skipped or cut off, and the last value is too large for an int.
  const std::vector<std::string> notWhole = {
      "4 ", " 4", "four", "2.5", "0x4", "+4", "99999999999999999999"};
  const Whole wholes[] = {
      {"TESSALY_WORKERS", &Config::workers, 1, {"1", "4", "64"}, {"0", "-1", "65"}},
      {"TESSALY_SCRUB_DAYS", &Config::scrubDays, 30, {"0", "1", "3650"}, {"-1", "3651"}},
      {"TESSALY_SCRUB_MBPS", &Config::scrubMBps, 20, {"1", "500", "100000"}, {"0", "100001"}},
  };
  for (const Whole& w : wholes) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ((*defaults).*w.field, w.byDefault);
    EXPECT_EQ((*read({{w.name, ""}})).*w.field, w.byDefault);
    for (const std::string& value : w.good) {
      const Result<Config> config = read({{w.name, value}});
      ASSERT_TRUE(config) << value;
      EXPECT_EQ((*config).*w.field, std::stoi(value));
    }
    std::vector<std::string> refused = w.bad;
    refused.insert(refused.end(), notWhole.begin(), notWhole.end());
    // For TESSALY_WORKERS this gives "1 to 64", the wording the error must use.
    const std::string range = w.good.front() + " to " + w.good.back();
    for (const std::string& value : refused) {
      const Result<Config> config = read({{w.name, value}});
      ASSERT_FALSE(config) << value;
      EXPECT_EQ(config.error().text(), "Invalid " + std::string(w.name) + " \"" + value +
                                           "\": not a whole number from " + range);
    }
  }

  struct Bad {
    Env env;
    std::string error;
  };
  const Bad bad[] = {
      {{{"TESSALY_ADDR", "9900"}}, "Invalid TESSALY_ADDR \"9900\": missing port"},
      {{{"TESSALY_ORIGINS", "http://ok.example,null"}},
       "Invalid TESSALY_ORIGINS \"http://ok.example,null\": not an origin: \"null\""},
      {{{"TESSALY_HOSTS", "a b"}}, "Invalid TESSALY_HOSTS \"a b\": not a host name: \"a b\""},
      {{{"TESSALY_HOSTS", "nas:9900"}},
       "Invalid TESSALY_HOSTS \"nas:9900\": not a host name: \"nas:9900\""},
  };
  for (const Bad& c : bad) {
    const Result<Config> config = read(c.env);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().text(), c.error);
  }
}

// A data root with one archived expense (stored copy, record, ledger row),
// served with `settings`.
class GuardedServerTest : public ::testing::Test {
 protected:
  // Writes the stored copy, ledger row and index entry for the same id, then starts the server on
  // them. A test that calls this again must reset served first, or the old server would still be
  // running while its files are replaced.
  void Serve(api::ServerSettings settings = {}) {
    WriteTestFile(dir / "store/aaaaaaaaaaaa.pdf", "%PDF-1.4 receipt\n%%EOF\n");
    WriteTestFile(dir / "exports/expenses.csv",
                  "id,date,vendor,amount,category,summary,pdf_path\n"
                  "aaaaaaaaaaaa,2025-03-04,Diner,$12.50,receipt,Lunch," +
                      (dir / "store/aaaaaaaaaaaa.pdf") + "\n");
    WriteTestFile(dir / "index/master.json",
                  R"([{"id":"aaaaaaaaaaaa","hash":"aaaaaaaaaaaa0000","filename":"r.pdf",)"
                  R"("category":"receipt","summary":"Lunch","pdf_path":")" +
                      (dir / "store/aaaaaaaaaaaa.pdf") +
                      R"(","processed_at":"2025-03-04T17:05:09Z","is_expense":true,)"
                      R"("amount":"$12.50","vendor":"Diner","date":"2025-03-04"}])");
    // The journal of an earlier case would be played onto the new index.
    std::filesystem::remove(dir / "index/journal");
    // ExpectNothingWritten asks whether this directory is empty, which throws if it does not
    // exist.
    std::filesystem::create_directories(dir / "inbox");
    served.emplace(dir.path(), std::move(settings));
  }

  // Valid only after Serve, since served holds nothing before that.
  uint16_t port() const { return served->server->port(); }

  // `method target` with `fields`, sent as from a browser at Host
  // localhost:<port>; a POST carries a small upload.
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& fields) {
    // The fields are placed directly before the rest of the header, so each must end with its own
    // CRLF. Connection: close asks the server to end the connection after its reply.
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) +
                          "\r\nConnection: close\r\n" + fields;
    if (method == "PATCH" || (method == "POST" && target != "/ingest")) {
      // The edit sets a vendor found nowhere in the seeded data, so ExpectNothingWritten can
      // search the index for it. The other JSON routes get an empty object.
      const std::string body = method == "PATCH" ? R"({"vendor":"Planted"})" : "{}";
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
    } else if (method == "POST") {
      // The blank line after the part's header and the closing --B-- are required by the multipart
      // format, and B must match the boundary named in the Content-Type below.
      const std::string body =
          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"planted.txt\"\r\n\r\n"
          "%PDF-1.4 planted\n%%EOF\n\r\n--B--\r\n";
      request += "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      // Requests without a body still need the blank line that ends the header.
      request += "\r\n";
    }
    std::optional<RawResponse> resp = Exchange(port(), request);
    // A failed exchange becomes an empty response, so a test that expects a certain status line
    // fails on the comparison instead of on a missing value.
    return resp ? *resp : RawResponse{};
  }

  // Every route, each as a browser would ask for it. The upload is of a type
  // the service refuses before any analysis, so nothing leaves the machine.
  struct Route {
    std::string method, target;
  };
  // The order of the last entries matters, as each relies on the state left by the one before. The
  // first DELETE puts the document in the trash, restore brings it back, the second DELETE trashes
  // it again, and the final one removes it from there.
  const std::vector<Route> routes = {
      {"GET", "/"},
      {"GET", "/health"},
      {"GET", "/docs"},
      {"GET", "/search?q=lunch"},
      {"GET", "/doc/aaaaaaaaaaaa"},
      {"GET", "/file/aaaaaaaaaaaa"},
      {"GET", "/expenses.csv"},
      {"POST", "/ingest"},
      {"GET", "/status"},
      {"POST", "/status/retry"},
      {"DELETE", "/inbox/notes.txt"},
      {"GET", "/nowhere"},
      {"GET", "/trash"},
      // The routes that change documents, last: where they are allowed they
      // change what the ones above read.
      {"PATCH", "/doc/aaaaaaaaaaaa"},
      {"POST", "/doc/aaaaaaaaaaaa/analyze"},
      {"DELETE", "/doc/aaaaaaaaaaaa"},
      {"POST", "/trash/aaaaaaaaaaaa/restore"},
      {"DELETE", "/doc/aaaaaaaaaaaa"},
      {"DELETE", "/trash/aaaaaaaaaaaa"},
  };

  // Nothing was planted, changed or deleted: the inbox is empty, the
  // document, its stored copy and its ledger row as they were.
  void ExpectNothingWritten() {
    EXPECT_TRUE(std::filesystem::is_empty(dir / "inbox"));
    // Must hold before the lookups below, which dereference the document they find.
    ASSERT_EQ(served->proc->ListDocuments().size(), 1u);
    EXPECT_EQ(served->proc->GetDocument("aaaaaaaaaaaa")->Vendor, "Diner");
    EXPECT_EQ(served->proc->GetDocument("aaaaaaaaaaaa")->Category, "receipt");
    const std::string index = ReadTestFile(dir / "index/master.json");
    // Leaving off the first letter matches both "Planted", the vendor sent by PATCH, and
    // "planted.txt", the name of the upload.
    EXPECT_EQ(index.find("lanted"), std::string::npos);
    EXPECT_NE(index.find("aaaaaaaaaaaa"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "store/aaaaaaaaaaaa.pdf"));
    EXPECT_NE(ReadTestFile(dir / "exports/expenses.csv").find("aaaaaaaaaaaa,2025-03-04,Diner"),
              std::string::npos);
  }

  // Declared before served, and so destroyed after it: the server is gone before its directory is
  // removed.
  TempDir dir;
  std::optional<ServedProcessor> served;
};

TEST_F(GuardedServerTest, OtherOriginsAreRefusedOnEveryRouteWithNothingReadOrWritten) {
  Serve();
  // Send uses the Host localhost:<port>, so each of these differs from the service's own origin in
  // some part: the port, the host written as an address, or the scheme. "null" is what browsers
  // send for pages with an opaque origin, such as sandboxed frames.
  const std::string others[] = {
      "http://localhost:8001", "http://127.0.0.1:" + std::to_string(port()),
      "https://localhost:" + std::to_string(port()), "null", "http://evil.example"};
  for (const std::string& origin : others) {
    for (const Route& route : routes) {
      SCOPED_TRACE(origin + " " + route.method + " " + route.target);
      const RawResponse resp = Send(route.method, route.target, "Origin: " + origin + "\r\n");
      EXPECT_EQ(resp.statusLine, "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(resp.body, "Requests from other origins are not allowed: " + origin +
                               " is not this service's origin nor listed in TESSALY_ORIGINS\n");
      // The wildcard lets a script on the refused page read the explanation; without it the
      // browser would report only a failed request.
      EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*");
      // "Lunch" is the seeded summary and "%PDF" begins the stored copy, so either one in the
      // reply would mean that document data got out.
      EXPECT_EQ(resp.body.find("Lunch"), std::string::npos);
      EXPECT_EQ(resp.body.find("%PDF"), std::string::npos);
    }
  }
  // Checked once after all the requests, since a change made by any of them would still be visible
  // here.
  ExpectNothingWritten();

  // Pre-flights are answered as before.
  const RawResponse preflight =
      Send("OPTIONS", "/ingest",
           "Origin: http://localhost:8001\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(preflight.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(GuardedServerTest, OwnOriginListedOriginsTokenAndNoOriginAreServed) {
  struct Case {
    std::string name;
    api::ServerSettings settings;
    std::string fields;
  };
  api::ServerSettings listed;
  listed.origins.listedOrigins = {{"http", "phone.example", 8080}};
  api::ServerSettings withToken;
  withToken.token = "t0ken";
  // The port is not known until Serve has run, so {port} marks where it goes. The own origin is
  // written in capitals to show that host names are compared without regard to case.
  const std::vector<Case> cases = {
      {"no Origin (curl)", {}, ""},
      {"the page's own origin", {}, "Origin: http://LOCALHOST:{port}\r\n"},
      {"a listed origin", listed, "Origin: http://phone.example:8080\r\n"},
      {"another origin with the token", withToken,
       "Origin: http://localhost:8001\r\nAuthorization: Bearer t0ken\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with the document removed for good, so each case stops the old
    // server and starts from a fresh data root.
    served.reset();
    Serve(c.settings);
    std::string fields = c.fields;
    if (size_t at = fields.find("{port}"); at != std::string::npos) {
      // 6 is the length of "{port}". The replacement has to follow Serve, because port() must be
      // that of the server just started.
      fields.replace(at, 6, std::to_string(port()));
    }
    for (const Route& route : routes) {
      SCOPED_TRACE(route.method + " " + route.target);
      const RawResponse resp = Send(route.method, route.target, fields);
      // Only the two refusals are ruled out for every route, because some rightly answer something
      // other than 200, such as /nowhere or the upload of an unsupported type.
      EXPECT_NE(resp.statusLine, "HTTP/1.1 403 Forbidden") << resp.body;
      EXPECT_NE(resp.statusLine, "HTTP/1.1 401 Unauthorized") << resp.body;
      // The changes went through: edited, analysed, deleted, restored,
      // deleted and removed for good. (No watcher runs here: the inbox's
      // routes answer that it is not watched.)
      const bool inboxRoute =
          route.target.starts_with("/status") || route.target.starts_with("/inbox/");
      if (route.method != "GET" && route.target != "/ingest" && !inboxRoute) {
        EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
      }
    }
    // A null document shows that the closing sequence of changes ran to its end, the removal from
    // the trash included.
    EXPECT_EQ(served->proc->GetDocument("aaaaaaaaaaaa"), nullptr);
  }

  // With a token, another origin without it meets the token's gate.
  served.reset();
  // The same origin without a token configured gets 403; here the answer is 401, so a request that
  // carries the right token can still pass.
  Serve(withToken);
  EXPECT_EQ(Send("GET", "/docs", "Origin: http://localhost:8001\r\n").statusLine,
            "HTTP/1.1 401 Unauthorized");
}

TEST_F(GuardedServerTest, HostNamesTheServiceDoesNotKnowAreRefused) {
  api::ServerSettings settings;
  settings.origins.machineName = "desk";
  settings.origins.listedHosts = {"archive.example"};
  Serve(settings);
  struct Case {
    std::string host;
    std::string status;
  };
  // A known name is accepted with or without a port. A well-formed name that is not known gets
  // 421, while a Host that cannot be parsed, such as one with a space in it, gets 400.
  const Case cases[] = {
      {"localhost:" + std::to_string(port()), "200 OK"},
      {"127.0.0.1:" + std::to_string(port()), "200 OK"},
      {"[::1]:" + std::to_string(port()), "200 OK"},
      {"desk.local:" + std::to_string(port()), "200 OK"},
      {"archive.example", "200 OK"},
      {"rebound.evil.example:" + std::to_string(port()), "421 Misdirected Request"},
      {"a b", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Sent through Exchange directly, because Send always names localhost as the Host.
    std::optional<RawResponse> resp =
        Exchange(port(), "GET /docs HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusLine, "HTTP/1.1 " + c.status);
    if (c.status == "421 Misdirected Request") {
      // rfind with position 0 can match only at the start, so this checks a prefix. The name is
      // reported without the port that was sent with it.
      EXPECT_EQ(resp->body.rfind("Unknown host name rebound.evil.example: ", 0), 0u) << resp->body;
      EXPECT_EQ(resp->body.find("Lunch"), std::string::npos);
    }
    if (c.status == "400 Bad Request") {
      EXPECT_EQ(resp->body, "400 Bad Request: malformed Host header");
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
