// The API server on a loopback port, driven with raw requests: every route
// and method form, the cross-origin headers, the server's own answers, and
// many clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "processor/processor.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/served_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

// Answers are compared byte for byte, so these fields must stand in the sorted order in which the
// server writes them.
const std::string kCors =
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";

// Counts bytes, as Content-Length does, and gives text ready to join into a header.
std::string Length(const std::string& body) { return std::to_string(body.size()); }

// The expected answers, with the Date masked as MaskDate does.
std::string JsonAnswer(const std::string& json) {
  // The newline belongs to the body and is counted in Content-Length; leaving it out of `body`
  // would make the expected length one too small.
  const std::string body = json + "\n";
  return "HTTP/1.1 200 OK\r\n" + kCors + "Content-Type: application/json\r\n" +
         "Date: <date>\r\nContent-Length: " + Length(body) + "\r\n\r\n" + body;
}

// A document's answer, which carries its entity tag.
std::string DocAnswer(const std::string& json, const processor::Document& doc) {
  // The tag comes from the same function for any document, so this checks that the right
  // document's tag is sent, not how a tag is computed. `json` and `doc` must describe the same
  // document.
  const std::string body = json + "\n";
  return "HTTP/1.1 200 OK\r\n" + kCors +
         "Content-Type: application/json\r\nETag: " + processor::ETagOf(doc) +
         "\r\nDate: <date>\r\nContent-Length: " + Length(body) + "\r\n\r\n" + body;
}

// `fields` are further header lines that sort after the cross-origin ones.
std::string ErrorAnswer(const std::string& status, const std::string& message,
                        const std::string& fields = "") {
  // Each line in `fields` must bring its own line ending, as in "Allow: POST\r\n", since the next
  // field follows directly.
  const std::string body = message + "\n";
  return "HTTP/1.1 " + status + "\r\n" + kCors + fields +
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
         "Date: <date>\r\nContent-Length: " + Length(body) + "\r\n\r\n" + body;
}

// `href` is the location as it stands in the HTML body.
std::string MovedAnswer(const std::string& location, bool withBody, const std::string& href = "",
                        bool headRequest = false) {
  // An empty `href` means that the location needs no HTML escaping. It has to be given when the
  // location holds an ampersand: "/health?x=1&y=2" appears in the link as "/health?x=1&amp;y=2".
  // Without a body, as for POST, the Content-Type field goes too and the length is 0.
  const std::string body =
      withBody ? "<a href=\"" + (href.empty() ? location : href) + "\">Moved Permanently</a>.\n\n"
               : "";
  // The answer to HEAD still announces the length of the body that GET would get, so `body` is
  // built and measured even when it is left off at the end.
  return "HTTP/1.1 301 Moved Permanently\r\n" + kCors +
         (withBody ? "Content-Type: text/html; charset=utf-8\r\n" : "") + "Location: " + location +
         "\r\nDate: <date>\r\nContent-Length: " + Length(body) + "\r\n\r\n" +
         (headRequest ? "" : body);
}

// Here Content-Type comes after Content-Length, unlike in the other answers. The 16 is the 15
// bytes of the JSON plus the newline, and it is the same for HEAD.
std::string HealthAnswer(bool headRequest = false) {
  return "HTTP/1.1 200 OK\r\n" + kCors +
         "Date: <date>\r\nContent-Length: 16\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         (headRequest ? "" : "{\"status\":\"ok\"}\n");
}

// Built from kCors during static initialization, which runs in order of definition within a file,
// so it must stay below kCors.
const std::string kPreflightAnswer =
    "HTTP/1.1 200 OK\r\n" + kCors + "Date: <date>\r\nContent-Length: 0\r\n\r\n";

// Despite its name it builds a request for any method. There is no Content-Length, so a POST made
// here has no body; the Host field is there because HTTP/1.1 requires it.
std::string Get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A function that returns a value cannot use ASSERT_TRUE, so a bad time marks the test as failed
// and the default value lets it carry on.
Timestamp At(const std::string& rfc3339) {
  std::optional<Timestamp> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Timestamp{});
}

// Serves a catalogue read from an index file in a temporary data root.
class ApiServerTest : public ::testing::Test {
 protected:
  // Order matters here: the documents need the temporary directory for their paths, the expected
  // JSON needs the documents, and the index file has to exist before the server objects are
  // created from the same directory.
  void SetUp() override {
    invoice.ID = "a1b2c3d4e5f6";
    // The hash is 64 characters long and begins with the 12 of the ID.
    invoice.Hash = "a1b2c3d4e5f6" + std::string(52, '0');
    invoice.Filename = "scan 1.pdf";
    invoice.Category = "invoice";
    invoice.Summary = "Invoice <A> & Co";
    invoice.FullText = "Total due: 12.50";
    invoice.PDFPath = dir / "store/a1b2c3d4e5f6.pdf";
    invoice.RecordPath = dir / "records/invoice/a1b2c3d4e5f6.md";
    // The fraction and the offset must come back exactly as written, neither rounded nor turned
    // into UTC.
    invoice.ProcessedAt = At("2025-03-04T17:05:09.48213+01:00");
    invoice.IsExpense = true;
    invoice.Amount = "12.50";
    invoice.Vendor = "ACME";
    invoice.Date = "2025-03-01";

    // Amount, vendor and date stay unset, which makes the JSON leave them out, while is_expense is
    // written even when false.
    letter.ID = "0f0f0f0f0f0f";
    letter.Hash = "0f0f0f0f0f0f" + std::string(52, 'f');
    letter.Filename = "letter.png";
    letter.Category = "letter";
    letter.Summary = "Dear customer";
    letter.FullText = "Hello";
    letter.PDFPath = dir / "store/0f0f0f0f0f0f.png";
    letter.RecordPath = dir / "records/letter/0f0f0f0f0f0f.md";
    letter.ProcessedAt = At("2025-01-02T03:04:05Z");

    invoiceJson = R"({"id":"a1b2c3d4e5f6","hash":"a1b2c3d4e5f6)" + std::string(52, '0') +
                  R"(","filename":"scan 1.pdf","category":"invoice",)"
                  R"("summary":"Invoice \u003cA\u003e \u0026 Co","full_text":"Total due: 12.50",)"
                  R"("pdf_path":")" +
                  invoice.PDFPath + R"(","record_path":")" + invoice.RecordPath +
                  R"(","processed_at":"2025-03-04T17:05:09.48213+01:00","is_expense":true,)"
                  R"("amount":"12.50","vendor":"ACME","date":"2025-03-01"})";
    letterJson = R"({"id":"0f0f0f0f0f0f","hash":"0f0f0f0f0f0f)" + std::string(52, 'f') +
                 R"(","filename":"letter.png","category":"letter","summary":"Dear customer",)"
                 R"("full_text":"Hello","pdf_path":")" +
                 letter.PDFPath + R"(","record_path":")" + letter.RecordPath +
                 R"(","processed_at":"2025-01-02T03:04:05Z","is_expense":false})";

    // Without this step the server starts from a data root that has no index file.
    if (withCatalogue) {
      WriteTestFile(dir / "index/master.json",
                    processor::IndexJson({std::make_shared<const processor::Document>(invoice),
                                          std::make_shared<const processor::Document>(letter)}));
    }
    served = std::make_unique<ServedProcessor>(dir.path());
    // Both are borrowed pointers into `served` and are valid as long as it is.
    proc = served->proc.get();
    server = served->server.get();
  }

  // Sends `request` on a new connection and returns the answer, Date masked.
  std::string Ask(const std::string& request, bool headRequest = false) {
    // A missing answer becomes a marker text, so the comparison in the test fails with a readable
    // message instead of dereferencing an empty optional.
    std::optional<RawResponse> resp = Exchange(server->port(), request, headRequest);
    return resp ? MaskDate(resp->raw) : "<no answer>";
  }

  // Read by SetUp, so a derived fixture has to change it in its constructor.
  bool withCatalogue = true;
  LogCapture log;
  // Members are destroyed in reverse order, so `served`, declared further down, goes before the
  // directory it works in and before the log capture.
  TempDir dir;
  std::unique_ptr<ServedProcessor> served;
  processor::Processor* proc = nullptr;  // served->proc
  api::Server* server = nullptr;         // served->server
  processor::Document invoice, letter;
  std::string invoiceJson, letterJson;
};

TEST_F(ApiServerTest, AnswersEveryRouteAndMethodForm) {
  const std::string moved = "Moved Permanently";
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
    // Tells the reader that no body follows, whatever Content-Length says. A HEAD row needs this
    // flag as well as the matching flag in its expected answer.
    bool headRequest = false;
  };
  // Targets are decoded before routing, so "/do%63" acts as "/doc". Cleaning comes before the
  // lookup: "/a/../../x/" is sent to "/x/" although nothing is served there, and "//doc" goes to
  // "/doc/" in a single step. A query pair with a semicolon or a bad escape is dropped whole, so
  // "q=a;b" counts as no q at all. Pre-flights are answered before any of this, hence 200 for
  // "//docs"; the server-wide OPTIONS carries no cross-origin fields.
  const Case cases[] = {
      {"health", Get("/health"), HealthAnswer()},
      {"health by POST", Get("/health", "POST"), HealthAnswer()},
      {"health by lower-case get", Get("/health", "get"), HealthAnswer()},
      {"HEAD health", Get("/health", "HEAD"), HealthAnswer(true), true},
      {"absolute form", Get("http://example.com/health"), HealthAnswer()},
      {"path below root", Get("/x"), ErrorAnswer("404 Not Found", "404 page not found")},
      {"docs with slash", Get("/docs/"), ErrorAnswer("404 Not Found", "404 page not found")},
      {"health with slash", Get("/health/"), ErrorAnswer("404 Not Found", "404 page not found")},
      {"search with slash", Get("/search/"), ErrorAnswer("404 Not Found", "404 page not found")},
      {"ingest with slash", Get("/ingest/"), ErrorAnswer("404 Not Found", "404 page not found")},
      {"fragment is part of the path", Get("/docs#top"),
       ErrorAnswer("404 Not Found", "404 page not found")},
      {"unknown path by POST", Get("/nowhere", "POST"),
       ErrorAnswer("404 Not Found", "404 page not found")},

      {"doc without slash", Get("/doc"), MovedAnswer("/doc/", true)},
      {"doc without slash keeps query", Get("/doc?x=1"), MovedAnswer("/doc/?x=1", true)},
      {"doc without slash, escaped", Get("/do%63"), MovedAnswer("/doc/", true)},
      {"doc without slash by POST", Get("/doc", "POST"), MovedAnswer("/doc/", false)},
      {"doc without slash by HEAD", Get("/doc", "HEAD"), MovedAnswer("/doc/", true, "", true),
       true},
      {"double slash", Get("//docs"), MovedAnswer("/docs", true)},
      {"dot-dot", Get("/a/../docs"), MovedAnswer("/docs", true)},
      {"dot keeps query", Get("/./health?x=1&y=2"),
       MovedAnswer("/health?x=1&y=2", true, "/health?x=1&amp;y=2")},
      {"unclean path without route keeps trailing slash", Get("/a/../../x/"),
       MovedAnswer("/x/", true)},
      {"unclean root", Get("/.."), MovedAnswer("/", true)},
      {"unclean path with escapes", Get("/a/..//b%20c?q=%3C"), MovedAnswer("/b%20c?q=%3C", true)},
      {"unclean doc path", Get("//doc"), MovedAnswer("/doc/", true)},

      {"doc without ID", Get("/doc/"), ErrorAnswer("400 Bad Request", "Document ID required")},
      {"unknown doc", Get("/doc/ffffffffffff"), ErrorAnswer("404 Not Found", "Document not found")},
      {"doc ID case matters", Get("/doc/A1B2C3D4E5F6"),
       ErrorAnswer("404 Not Found", "Document not found")},
      {"doc ID with trailing slash", Get("/doc/a1b2c3d4e5f6/"),
       ErrorAnswer("404 Not Found", "Document not found")},
      {"doc", Get("/doc/a1b2c3d4e5f6"), DocAnswer(invoiceJson, invoice)},
      {"doc by POST", Get("/doc/0f0f0f0f0f0f", "POST"), DocAnswer(letterJson, letter)},
      {"doc ID percent-escaped", Get("/doc/%61%31b2c3d4e5f6"), DocAnswer(invoiceJson, invoice)},

      {"search without q", Get("/search"),
       ErrorAnswer("400 Bad Request", "Query parameter 'q' is required")},
      {"search with empty q", Get("/search?q="),
       ErrorAnswer("400 Bad Request", "Query parameter 'q' is required")},
      {"search with semicolon", Get("/search?q=a;b"),
       ErrorAnswer("400 Bad Request", "Query parameter 'q' is required")},
      {"search with a bad escape", Get("/search?q=%zz"),
       ErrorAnswer("400 Bad Request", "Query parameter 'q' is required")},
      {"search without match", Get("/search?q=zzz"),
       JsonAnswer(R"({"count":0,"query":"zzz","results":null})")},
      {"search keeps the query's case", Get("/search?q=INVOICE"),
       JsonAnswer(R"({"count":1,"query":"INVOICE","results":[)" + invoiceJson + "]}")},
      {"search decodes plus and escapes", Get("/search?q=%3Ca%3E+%26"),
       JsonAnswer(R"({"count":1,"query":"\u003ca\u003e \u0026","results":[)" + invoiceJson + "]}")},
      {"search skips a malformed q", Get("/search?q=%zz&q=dear"),
       JsonAnswer(R"({"count":1,"query":"dear","results":[)" + letterJson + "]}")},
      {"search skips a parameter with a semicolon", Get("/search?x;y=1&q=dear"),
       JsonAnswer(R"({"count":1,"query":"dear","results":[)" + letterJson + "]}")},
      {"search takes the first q", Get("/search?q=zzz&q=dear"),
       JsonAnswer(R"({"count":0,"query":"zzz","results":null})")},
      {"search ignores q in the body",
       "POST /search?q=zzz HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nq=invoice",
       JsonAnswer(R"({"count":0,"query":"zzz","results":null})")},

      {"ingest by GET", Get("/ingest"),
       ErrorAnswer("405 Method Not Allowed", "Method not allowed", "Allow: POST\r\n")},
      {"ingest by POST without a form",
       "POST /ingest HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
       ErrorAnswer("400 Bad Request",
                   "Failed to parse form: request Content-Type isn't multipart/form-data")},

      {"pre-flight", Get("/docs", "OPTIONS"), kPreflightAnswer},
      {"pre-flight for unknown path", Get("/nowhere", "OPTIONS"), kPreflightAnswer},
      {"pre-flight for unclean path", Get("//docs", "OPTIONS"), kPreflightAnswer},
      {"server-wide OPTIONS", Get("*", "OPTIONS"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"star with GET", Get("*"), MovedAnswer("/%2A", true)},
  };
  // Ask opens a new connection for each row, so no row depends on what an earlier one left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.request, c.headRequest), c.expected);
  }
}

// Either order of the two documents is accepted, but nothing else may vary: the whole answer has
// to equal one of the two texts.
TEST_F(ApiServerTest, ListsEveryDocumentForAnyMethod) {
  const std::string inOrder =
      JsonAnswer(R"({"count":2,"docs":[)" + invoiceJson + "," + letterJson + "]}");
  const std::string reversed =
      JsonAnswer(R"({"count":2,"docs":[)" + letterJson + "," + invoiceJson + "]}");
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    const std::string answer = Ask(Get("/docs", method));
    EXPECT_TRUE(answer == inOrder || answer == reversed) << answer;
  }
}

class ApiServerEmptyTest : public ApiServerTest {
 protected:
  // The constructor runs before SetUp, which reads the flag. Setting it after the base SetUp would
  // be too late, as the index would already be written.
  ApiServerEmptyTest() { withCatalogue = false; }
};

// The two empty results differ in form: the listing gives an empty array, the search gives null.
// Clients can see the difference, so both are pinned down.
TEST_F(ApiServerEmptyTest, EmptyCatalogueListsEmptyArrayAndFindsNothing) {
  EXPECT_EQ(Ask(Get("/docs")), JsonAnswer(R"({"count":0,"docs":[]})"));
  EXPECT_EQ(Ask(Get("/search?q=x")), JsonAnswer(R"({"count":0,"query":"x","results":null})"));
}

TEST_F(ApiServerTest, RejectsWhatCannotBeParsedAndCloses) {
  // These answers have no cross-origin fields, and their body has no final newline, unlike those
  // of ErrorAnswer. Connection: close is part of the expected text.
  auto rejection = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Date: <date>\r\nContent-Length: " + Length(body) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
    // A header that merely stops looks like one still on its way. Ending the input is what tells
    // the server that the rest will not come.
    bool endInput = false;  // the client then ends its sending side
  };
  // The 417 row is spelled out because that answer has neither a body nor a Content-Type, which
  // `rejection` would add. The two rows about the Host field name the fault in the body; the other
  // 400 rows give just the status text.
  const Case cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request")},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: localhost\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request")},
      {"bad escape in the path", Get("/doc/%zz"), rejection("400 Bad Request", "400 Bad Request")},
      {"relative target", Get("docs"), rejection("400 Bad Request", "400 Bad Request")},
      {"bad header line", "GET /health HTTP/1.1\r\nHost: localhost\r\nno colon\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request")},
      {"bad Content-Length", "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request")},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request: missing required Host header")},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request: too many Host headers")},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: localhost\r\n\r\n",
       rejection("400 Bad Request", "400 Bad Request")},
      {"unknown transfer coding",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
       rejection("501 Not Implemented", "Unsupported transfer encoding")},
      {"unknown expectation", "GET /health HTTP/1.1\r\nHost: localhost\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"end of input within the header", "GET /health HTTP/1.1\r\nHost: te",
       rejection("400 Bad Request", "400 Bad Request"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a connection of its own instead of Ask, because the test must also see the server close
    // it after the answer.
    RawConnection conn(server->port());
    conn.Send(c.request);
    if (c.endInput) conn.ShutdownWrite();
    std::optional<RawResponse> resp = conn.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(MaskDate(resp->raw), c.expected);
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST_F(ApiServerTest, HeaderOfAboutOneMebibyteIsTheLimit) {
  // One filler is 900 * 1024 = 921,600 bytes and stays below a mebibyte (1,048,576). Two make
  // 1,843,200 and go well over, so the test brackets the limit without fixing its exact value.
  const std::string filler = "X-Filler: " + std::string(900 << 10, 'a') + "\r\n";
  RawConnection fits(server->port());
  fits.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n" + filler + "\r\n");
  std::optional<RawResponse> ok = fits.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(MaskDate(ok->raw), HealthAnswer());

  // Also used to work out the expected Content-Length; this body repeats the status line's text
  // without a newline.
  const std::string body = "431 Request Header Fields Too Large";
  RawConnection tooLarge(server->port());
  tooLarge.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n" + filler + filler + "\r\n");
  std::optional<RawResponse> rejected = tooLarge.Read();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(MaskDate(rejected->raw),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: <date>\r\nContent-Length: " +
                Length(body) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(tooLarge.WaitClosed());
}

TEST_F(ApiServerTest, KeepsConnectionsOpenAsTheProtocolSays) {
  RawConnection conn(server->port());
  // Two requests in one write, and a third after the answers.
  conn.Send(Get("/health") + Get("/doc/a1b2c3d4e5f6", "HEAD"));
  std::optional<RawResponse> first = conn.Read();
  // The argument marks an answer to HEAD. Without it the reader would take the announced length as
  // a body still to come and wait for bytes that are not sent.
  std::optional<RawResponse> second = conn.Read(true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(MaskDate(first->raw), HealthAnswer());
  EXPECT_EQ(second->statusLine, "HTTP/1.1 200 OK");
  // One more than the JSON, for the newline that ends the body.
  EXPECT_EQ(second->Header("Content-Length"), std::to_string(invoiceJson.size() + 1));
  EXPECT_EQ(second->body, "");
  conn.Send(Get("/search?q=dear"));
  std::optional<RawResponse> third = conn.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, R"({"count":1,"query":"dear","results":[)" + letterJson + "]}\n");
  // Catches stray bytes after the last answer, such as a second copy or a leftover body, which the
  // reads above would not notice.
  EXPECT_TRUE(conn.StaysSilent(std::chrono::milliseconds(50)));

  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    // nullopt means that the field must be absent, which is not the same as empty.
    std::optional<std::string> connection;  // the answer's Connection field
    bool staysOpen;
  };
  // HTTP/1.1 keeps a connection unless asked to close it; HTTP/1.0 closes unless asked to keep it,
  // and then the answer has to confirm with keep-alive. The HTTP/1.0 requests also show that Host
  // is not required there.
  const Case cases[] = {
      {"HTTP/1.1 asking to close",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "close", false},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", std::nullopt, false},
      {"HTTP/1.0 with keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK", "keep-alive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection one(server->port());
    one.Send(c.request);
    std::optional<RawResponse> resp = one.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->statusLine, c.statusLine);
    EXPECT_EQ(resp->Header("Connection"), c.connection);
    EXPECT_EQ(resp->body, "{\"status\":\"ok\"}\n");
    if (c.staysOpen) {
      // A second request on the same connection proves that it is really open, beyond what the
      // header claims.
      one.Send(c.request);
      EXPECT_TRUE(one.Read());
    } else {
      EXPECT_TRUE(one.WaitClosed());
    }
  }
}

TEST_F(ApiServerTest, ExpectContinueIsNotAnsweredWhenTheBodyIsNotRead) {
  // The health check does not read the body: the final answer comes at once,
  // without 100 Continue, and the connection closes, since the client may
  // still send the body.
  RawConnection conn(server->port());
  // Announces five bytes of body but never sends them, so a server that waited for the body would
  // not answer.
  conn.Send(
      "POST /health HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: "
      "5\r\n\r\n");
  std::optional<RawResponse> resp = conn.Read();
  ASSERT_TRUE(resp);
  // The raw text has to begin with the 200 line, so an interim 100 Continue in front of it would
  // fail the comparison. Apart from Connection: close it is the usual health answer.
  EXPECT_EQ(MaskDate(resp->raw),
            "HTTP/1.1 200 OK\r\n" + kCors +
                "Date: <date>\r\nContent-Length: 16\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n{\"status\":\"ok\"}\n");
  EXPECT_TRUE(conn.WaitClosed());
}

// Twenty connections stay idle while 200 clients send 1200 requests. A server in which idle
// connections held up the others would fail in the middle part; one that dropped them under load
// would fail in the last.
TEST_F(ApiServerTest, ManyClientsAtOnceWhileOthersStayIdle) {
  // Idle connections: some that sent nothing, some stopped within a request.
  std::vector<std::unique_ptr<RawConnection>> silent, halfway;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server->port()));
    halfway.push_back(std::make_unique<RawConnection>(server->port()));
    // Stops inside the field name "Host". The rest, starting with "st:", is sent at the end of the
    // test, so the server has to keep the partial header until then.
    halfway.back()->Send("GET /health HTTP/1.1\r\nHo");
  }

  const std::string requests[] = {Get("/health"), Get("/doc/a1b2c3d4e5f6"), Get("/search?q=dear"),
                                  Get("/doc/ffffffffffff"), Get("/docs/")};
  // Paired with `requests` by index: both need the same order and the same five entries, and the
  // modulus in the client loop must change with them.
  const std::string answers[] = {
      HealthAnswer(), DocAnswer(invoiceJson, invoice),
      JsonAnswer(R"({"count":1,"query":"dear","results":[)" + letterJson + "]}"),
      ErrorAnswer("404 Not Found", "Document not found"),
      ErrorAnswer("404 Not Found", "404 page not found")};
  constexpr int kClients = 200, kRequestsEach = 6;
  // Atomic because the client threads increment it at the same time.
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    // `client` is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the test goes on.
    clients.emplace_back([&, client] {
      RawConnection conn(server->port());
      for (int i = 0; i < kRequestsEach; ++i) {
        // Starting at a different point spreads the kinds of request over the clients: client 3
        // begins with request 3, then sends 4, 0, 1, 2 and 3 again. Six requests on one connection
        // also test its reuse.
        const int which = (client + i) % 5;
        conn.Send(requests[which]);
        std::optional<RawResponse> resp = conn.Read();
        if (resp && MaskDate(resp->raw) == answers[which]) {
          ++right;
        } else {
          // An ASSERT would do no more than leave the lambda, so the failure is recorded by hand
          // with the client and request that caused it. Returning then ends this client, and its
          // remaining requests are missing from the total.
          ADD_FAILURE() << "client " << client << " request " << i << ": "
                        << (resp ? resp->raw : "no answer");
          return;
        }
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(right.load(), kClients * kRequestsEach);

  // The idle connections are still there and still served.
  for (auto& conn : halfway) {
    conn->Send("st: localhost\r\n\r\n");
    std::optional<RawResponse> resp = conn->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(MaskDate(resp->raw), HealthAnswer());
  }
  for (auto& conn : silent) {
    // These connections had sent nothing so far, so this is their first request.
    conn->Send(Get("/health"));
    std::optional<RawResponse> resp = conn->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(MaskDate(resp->raw), HealthAnswer());
  }
}

// The second server shares the processor with the running one and asks for the port that the
// fixture's server already holds, so the bind must fail whatever port was chosen.
TEST_F(ApiServerTest, StartLogsAndFailsWhenTheAddressIsTaken) {
  api::Server second(proc);
  const std::string addr = "127.0.0.1:" + std::to_string(server->port());
  // The address is built from a fixed loopback IP and a real port, so the parse result is
  // dereferenced without a check.
  const Status status = second.Start(*ParseListenAddress(addr));
  ASSERT_FALSE(status);
  // The error has to name the full address and the step that failed, not just the system's reason.
  EXPECT_EQ(status.error().text(), "listen tcp " + addr + ": bind: address already in use");
  const std::vector<std::string> messages = log.messages();
  // The start message must be logged even though the start fails. It is looked for anywhere in the
  // list, so other messages around it do not matter.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "API server starting on " + addr),
            messages.end());
}

}  // namespace
}  // namespace tessaly::testing
