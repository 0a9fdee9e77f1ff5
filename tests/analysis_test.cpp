/*
 * Runs the analysis client against a fake server on this machine and checks both directions: the
 * exact request it sends, and what it makes of replies, time-outs and connection failures. Most
 * tests set a canned reply, call Analyze and then compare the result or error text, and some also
 * look at the requests the server recorded. Helpers build the expected request and flatten results
 * into one string for comparison. The reply decoder is also called directly, for bodies that need
 * hand-written escapes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/json_reader.h"
#include "processor/kimi_client.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using testing::CannedReply;
using testing::FakeAnalysisServer;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordedRequest;

// The instruction text as it stands, escaped, in the request body.
constexpr std::string_view kPromptJson =
    R"("Analyze this document and extract:\n\n1. **Category**: One of: tax, expense, bill, )"
    R"(invoice, medical, receipt, bank, insurance, legal, correspondence, other\n2. **Summary**: )"
    R"(2-3 sentence summary of the document\n3. **Full Text**: Complete OCR text extraction\n)"
    R"(4. **Is Expense**: true/false - is this a business expense, receipt, or invoice?\n)"
    R"(5. **Amount**: If expense/invoice, the total amount (e.g., \"$123.45\")\n6. **Vendor**: )"
    R"(If expense/invoice, the vendor/company name\n7. **Date**: Document date in YYYY-MM-DD )"
    R"(format if visible\n\nRespond in JSON format:\n{\n  \"category\": \"...\",\n  )"
    R"(\"summary\": \"...\",\n  \"full_text\": \"...\",\n  \"is_expense\": true/false,\n  )"
    R"(\"amount\": \"...\",\n  \"vendor\": \"...\",\n  \"date\": \"...\"\n}")";

// Builds the body by joining text, without a JSON library, so that a change in key order or
// spacing shows. The keys of each object stand in alphabetical order, as in max_tokens, messages,
// model, temperature.
std::string ExpectedBody(std::string_view mimeType, std::string_view base64) {
  return std::string(R"({"max_tokens":4096,"messages":[{"content":[{"image_url":{"url":"data:)") +
         std::string(mimeType) + ";base64," + std::string(base64) +
         R"("},"type":"image_url"},{"text":)" + std::string(kPromptJson) +
         R"(,"type":"text"}],"role":"user"}],"model":"accounts/fireworks/models/kimi-k2-5-instruct",)"
         R"("temperature":0.1})";
}

// Plain base64, written independently of the client's encoder.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each three bytes form one 24-bit number that is cut into four groups of six bits, highest
  // first. The casts to uint8_t matter where char is signed: a byte such as 0x89 would otherwise
  // spread its sign bit over the higher bits.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                       uint8_t(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes left over are filled up with zero bits, and "=" stands for each missing byte.
  // For "%PDF" the first three bytes give "JVBE"; the last, 0x46, splits into 17 and 32, giving
  // "Rg" and then "==".
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Puts all the compared fields into one string, so that a failed expectation prints the whole
// result at once, Parsed included.
std::string Show(const KimiResult& r) {
  return "Category=" + r.Category + "|Summary=" + r.Summary + "|FullText=" + r.FullText +
         "|IsExpense=" + (r.IsExpense ? "true" : "false") + "|Amount=" + r.Amount +
         "|Vendor=" + r.Vendor + "|Date=" + r.Date + "|Parsed=" + (r.Parsed ? "true" : "false");
}

// The result expected when the model's text cannot be read as the wanted object: the text itself
// is kept as the full text and Parsed is false.
KimiResult Fallback(std::string fullText) {
  return {.Category = "other",
          .Summary = "Failed to parse document",
          .FullText = fullText,
          .Parsed = false};
}

// The data URL that a request body carries.
std::string DataURL(const std::string& body) {
  // Problems come back as text instead of a failed assertion or an exception, because this also
  // runs inside the fake server's handler, where the text travels back in the reply.
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return "unparsable body: " + ec.message();
  const auto* url = value.find_pointer("/messages/0/content/0/image_url/url", ec);
  return url != nullptr && url->is_string() ? std::string(url->get_string()) : "no url";
}

// GoogleTest builds a new fixture for each test, so every test has its own server and its request
// count starts afresh.
class AnalysisTest : public ::testing::Test {
 protected:
  std::unique_ptr<KimiClient> NewClient(
      std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return std::make_unique<KimiClient>(
        KimiSettings{.apiKey = "test-key", .apiURL = std::move(url), .timeout = timeout});
  }

  FakeAnalysisServer server;
};

TEST_F(AnalysisTest, SendsTheRequestByteForByte) {
  struct Case {
    std::string data, mimeType, base64;
  };
  // The three lengths cover each way base64 can end: eight bytes leave one "=", four leave two,
  // three leave none. The JPEG bytes also bring out "/", which the URL variant of the alphabet
  // would replace.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n", "image/png", "iVBORw0KGgo="},
      {"%PDF", "application/pdf", "JVBERg=="},
      {"\xff\xd8\xff", "image/jpeg", "/9j/"},
  };
  auto client = NewClient(server.url());
  // Set up before the first call, so that the check at the end sees what was logged during all of
  // them: the API key must not appear there.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mimeType);
    ASSERT_TRUE(client->Analyze(c.data, c.mimeType));
  }
  const std::vector<RecordedRequest> requests = server.requests();
  // The loop below pairs requests with cases by index, so a different count has to end the test
  // here.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].mimeType);
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/inference/v1/chat/completions");
    EXPECT_EQ(r.body, ExpectedBody(cases[i].mimeType, cases[i].base64));
    // Gives nothing for a header that was not sent, which keeps an absent header apart from an
    // empty one.
    auto header = [&r](const std::string& name) -> std::optional<std::string> {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(header("authorization"), "Bearer test-key");
    EXPECT_EQ(header("content-type"), "application/json");
    EXPECT_EQ(header("content-length"), std::to_string(r.body.size()));
    // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for the server's
    // answer before sending the body; the client must suppress it.
    EXPECT_EQ(header("expect"), std::nullopt);
  }
  for (const std::string& entry : log.entries())
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("test-key")));
}

TEST_F(AnalysisTest, SendsALargeFileWhole) {
  // 20 MiB and one byte, so that the base64 text ends in padding.
  std::string data((20 << 20) + 1, '\0');
  // A fixed seed gives the same bytes in each run, so a failure can be repeated. The top byte is
  // taken because the low bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  testing::TempDir dir;
  testing::WriteTestFile(dir / "large.pdf", data);
  auto file = FileReader::Open(dir / "large.pdf");
  ASSERT_TRUE(file);
  auto client = NewClient(server.url());
  // From memory, and read from the file as it is sent.
  ASSERT_TRUE(client->Analyze(data, "application/pdf"));
  ASSERT_TRUE(client->Analyze(*file, "application/pdf"));
  const std::vector<RecordedRequest> requests = server.requests();
  // The two requests are the one sent from memory and the one read from the file; both must carry
  // the same text.
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_FALSE(request.headers.contains("expect"));
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings, each about 28
    // million characters long.
    EXPECT_TRUE(DataURL(request.body) == "data:application/pdf;base64," + Base64(data))
        << "the data URL differs from the file's base64 text";
  }
}

// A file that ends before its size was sent fails the call with the
// reader's error, and no request arrives whole.
TEST_F(AnalysisTest, AFileCutShortWhileItIsSentFailsTheCall) {
  testing::TempDir dir;
  const std::string path = dir / "scan.pdf";
  testing::WriteTestFile(path, std::string(8 << 20, 'x'));
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file);
  // The file is cut only after it was opened, from 8 MiB to 3 MiB. Cut earlier, it would merely be
  // a smaller file and the call would go through.
  ASSERT_EQ(::truncate(path.c_str(), 3 << 20), 0);
  auto client = NewClient(server.url());
  auto result = client->Analyze(*file, "application/pdf");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "read " + path + ": file changed while it was read");
  // The failure counts as passing, since a later attempt can open the file anew with its new size.
  EXPECT_TRUE(result.error().mayPass());
  EXPECT_EQ(server.requestCount(), 0u);
}

// A row sets either result or error; result decides which of the two is checked.
struct ReplyCase {
  const char* name;
  CannedReply reply;
  std::optional<KimiResult> result;  // when the call succeeds
  std::string error;                 // otherwise
};

// Wraps the given text as the model's answer in a well-formed chat reply, whereas Body sets the
// raw HTTP body, for replies that are broken or unusual in themselves.
CannedReply Chat(std::string_view content) {
  return {.body = FakeAnalysisServer::ChatReply(content)};
}
CannedReply Body(std::string body, int status = 200) { return {.status = status, .body = body}; }

// Two layers are tested. An error in the outer reply, such as a wrong type or no choices, fails
// the call; model text that does not decode still succeeds, with the fallback result. Only the
// first choice is used, yet a wrong type in a later one fails the whole reply.
TEST_F(AnalysisTest, ReadsTheReply) {
  const std::string receipt =
      R"({"category":"receipt","summary":"Lunch.","full_text":"Cafe\nTotal 12.00",)"
      R"("is_expense":true,"amount":"$12.00","vendor":"Cafe Blau","date":"2025-03-04"})";
  const KimiResult receiptResult{.Category = "receipt",
                                 .Summary = "Lunch.",
                                 .FullText = "Cafe\nTotal 12.00",
                                 .IsExpense = true,
                                 .Amount = "$12.00",
                                 .Vendor = "Cafe Blau",
                                 .Date = "2025-03-04"};
  // Sent with "Result: " in front, this shows what the fallback keeps: the part from the opening
  // to the closing brace, without the prose. Text with no such pair, like "} nothing {", is kept
  // whole.
  const std::string numberAmount = R"({"category":"receipt","amount":12.5})";
  // Content given as a list of parts is an error of the outer reply, even though the part inside
  // holds text.
  const std::string contentArray =
      R"({"choices":[{"message":{"content":[{"type":"text","text":"{}"}]}}]})";
  const ReplyCase cases[] = {
      {"plain object", Chat(receipt), receiptResult, ""},
      {"fenced object", Chat("```json\n" + receipt + "\n```"), receiptResult, ""},
      {"prose around the object", Chat("Here it is: " + receipt + " Hope it helps."), receiptResult,
       ""},
      {"prose without braces", Chat("I cannot read this."), Fallback("I cannot read this."), ""},
      {"braces in the wrong order", Chat("} nothing {"), Fallback("} nothing {"), ""},
      {"number for amount", Chat("Result: " + numberAmount), Fallback(numberAmount), ""},
      {"text for is_expense", Chat(R"({"is_expense":"yes"})"), Fallback(R"({"is_expense":"yes"})"),
       ""},
      {"array content text", Chat("[1,2]"), Fallback("[1,2]"), ""},
      {"is_expense without vendor",
       Chat(R"({"category":"invoice","is_expense":true,"amount":"$5"})"),
       KimiResult{.Category = "invoice", .IsExpense = true, .Amount = "$5"}, ""},
      {"capital Category", Chat(R"({"Category":"bank","SUMMARY":"s"})"),
       KimiResult{.Category = "bank", .Summary = "s"}, ""},
      {"later null keeps the earlier value", Chat(R"({"category":"tax","CATEGORY":null})"),
       KimiResult{.Category = "tax"}, ""},
      {"later value wins", Chat(R"({"category":"tax","Category":"bill"})"),
       KimiResult{.Category = "bill"}, ""},
      {"content null literal", Chat(" null "), KimiResult{}, ""},
      {"content empty", Chat(""), Fallback(""), ""},
      {"content JSON null", Body(R"({"choices":[{"message":{"content":null}}]})"), Fallback(""),
       ""},
      {"content missing", Body(R"({"choices":[{"message":{"role":"assistant"}}]})"), Fallback(""),
       ""},
      {"message missing", Body(R"({"choices":[{"index":0}]})"), Fallback(""), ""},
      {"first choice is null", Body(R"({"choices":[null,{"message":{"content":"{}"}}]})"),
       Fallback(""), ""},
      {"first of two choices",
       Body(R"({"choices":[{"message":{"content":"{\"date\":\"d\"}"}},)"
            R"({"message":{"content":"{}"}}]})"),
       KimiResult{.Date = "d"}, ""},
      {"reply keys in capitals",
       Body(R"({"Choices":[{"MESSAGE":{"Content":"{\"vendor\":\"v\"}"}}]})"),
       KimiResult{.Vendor = "v"}, ""},
      {"trailing text after the reply",
       Body(FakeAnalysisServer::ChatReply(R"({"date":"d"})") + "}{ garbage"),
       KimiResult{.Date = "d"}, ""},
      {"401 with body", Body(R"({"error":"invalid api key"})", 401), std::nullopt,
       R"(API error 401: {"error":"invalid api key"})"},
      {"500 without body", Body("", 500), std::nullopt, "API error 500: "},
      {"empty body", Body(""), std::nullopt, "EOF"},
      {"white space body", Body(" \r\n\t"), std::nullopt, "EOF"},
      {"body breaks off", Body(R"({"choices":[{"message":{"content":"{\"cat)"), std::nullopt,
       "unexpected EOF"},
      {"body not JSON", Body("<html>busy</html>"), std::nullopt,
       "invalid JSON at offset 0: syntax error"},
      {"no choices", Body(R"({"id":"x"})"), std::nullopt, "no response from API"},
      {"empty choices", Body(R"({"choices":[]})"), std::nullopt, "no response from API"},
      {"null choices", Body(R"({"choices":null})"), std::nullopt, "no response from API"},
      {"null body", Body("null"), std::nullopt, "no response from API"},
      {"content as an array", Body(contentArray), std::nullopt,
       R"(json: cannot decode array into string field "content")"},
      {"content as an array in a later choice",
       Body(R"({"choices":[{"message":{"content":"{}"}},{"message":{"content":[]}}]})"),
       std::nullopt, R"(json: cannot decode array into string field "content")"},
      {"message as text", Body(R"({"choices":[{"message":"hi"}]})"), std::nullopt,
       "json: cannot decode string into the message object"},
      {"choice as number", Body(R"({"choices":[1]})"), std::nullopt,
       "json: cannot decode number into a choice object"},
      {"choices as object", Body(R"({"choices":{}})"), std::nullopt,
       "json: cannot decode object into the choices array"},
      {"body as text", Body(R"("hello")"), std::nullopt,
       "json: cannot decode string into the reply object"},
  };
  auto client = NewClient(server.url());
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the canned reply for the next call; the client and its settings stay the same
    // through all rows.
    server.ReplyWith(c.reply);
    auto result = client->Analyze("data", "image/png");
    if (c.result) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(Show(*result), Show(*c.result));
    } else {
      // A call that succeeds against expectation prints its result, which tells more than the bare
      // failure.
      ASSERT_FALSE(result) << Show(*result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// The reply is read by the same rules as the index: bad text becomes
// U+FFFD, and keys that repeat count in order.
TEST(AnalysisReplyTest, DecodesBadTextAndRepeatedKeys) {
  // Pastes the content in unescaped, so that a case can hold bad escapes or raw bytes. Each case
  // therefore writes its own backslashes for the outer string.
  auto chat = [](const std::string& content) {
    return R"({"choices":[{"message":{"content":")" + content + R"("}}]})";
  };
  // The number of backslashes picks the layer. Two before "ud83d" survive the outer decoding as
  // one, so the lone surrogate sits in the model's JSON and ends up in the summary. A single one
  // is decoded with the outer reply; its U+FFFD then stands before the opening brace and is
  // dropped like prose.
  struct Case {
    const char* name;
    std::string body;
    KimiResult result;
  } cases[] = {
      {"lone surrogate in the model's text",
       chat(R"({\"summary\":\"half \\ud83d\"})"),
       {.Summary = "half \ufffd"}},
      {"lone surrogate in the content", chat(R"(\ud83d{\"date\":\"d\"})"), {.Date = "d"}},
      {"invalid UTF-8 in the content",
       chat("{\\\"vendor\\\":\\\"M\xfc"
            "ller\\\"}"),
       {.Vendor = "M\ufffdller"}},
      {"one key three times",
       chat(R"({\"vendor\":\"1\",\"Vendor\":\"2\",\"vendor\":\"3\"})"),
       {.Vendor = "3"}},
      {"the same key, then null",
       chat(R"({\"category\":\"a\",\"category\":null})"),
       {.Category = "a"}},
      {"choices twice, the later counts",
       R"({"choices":null,"choices":[{"message":{"content":"{\"date\":\"x\"}"}}]})",
       {.Date = "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the decoder itself, so neither a server nor a connection takes part.
    auto result = DecodeAnalysisReply(c.body);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(Show(*result), Show(c.result));
  }
}

TEST_F(AnalysisTest, StopsAtTheTimeLimit) {
  // Checks the default limit as a value, since waiting for it would take two minutes. The rest of
  // the test uses 200 milliseconds.
  EXPECT_EQ(KimiSettings{}.timeout, std::chrono::seconds(120));
  // The delay is far beyond the client's limit, so the call can only end early by timing out.
  server.ReplyWith(
      {.body = FakeAnalysisServer::ChatReply("{}"), .delay = std::chrono::seconds(30)});
  auto client = NewClient(server.url(), std::chrono::milliseconds(200));
  auto result = client->Analyze("data", "image/png");
  ASSERT_FALSE(result);
  // libcurl tells how long it waited; its clock may read a millisecond short.
  constexpr std::string_view kTimedOut = "Operation timed out after ";
  const std::string& text = result.error().text();
  ASSERT_THAT(text, ::testing::StartsWith(std::string(kTimedOut)));
  // strtol stops at the first character that is no digit, so "Operation timed out after 200
  // milliseconds" gives 200. The prefix has to be confirmed first, as the number is read from
  // right behind it.
  const long waited = std::strtol(text.c_str() + kTimedOut.size(), nullptr, 10);
  EXPECT_GE(waited, 190) << text;
  // A loose upper bound for slow machines, but still well below the server's 30-second delay.
  EXPECT_LT(waited, 5000) << text;
  // The request did reach the server, and the client did not send it a second time.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(AnalysisTest, ReturnsTheTransportErrorUnwrapped) {
  // A port on loopback that nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system for any free one; getsockname
  // then tells which it chose. listen is not called, and once the socket is closed a connection to
  // that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);

  auto client =
      NewClient("http://127.0.0.1:" + std::to_string(port) + "/inference/v1/chat/completions");
  auto result = client->Analyze("data", "image/png");
  ASSERT_FALSE(result);
  // Only the start is compared, because the rest of libcurl's message can include the time taken.
  EXPECT_THAT(result.error().text(),
              ::testing::StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(port)));

  // A scheme the client does not allow is refused by libcurl before any connection is made.
  auto bad = NewClient("ftp://127.0.0.1/x");
  result = bad->Analyze("data", "image/png");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Protocol \"ftp\" not supported or disabled in libcurl");
}

TEST_F(AnalysisTest, ServesCallsAtTheSameTime) {
  // Each reply names the data URL of its own request.
  server.SetHandler([](const RecordedRequest& r) {
    // The short delay makes the calls overlap. The data URL can be put into the JSON without
    // escaping, since neither its prefix nor base64 text holds a quote or backslash.
    return CannedReply{
        .body = FakeAnalysisServer::ChatReply(R"({"summary":")" + DataURL(r.body) + R"("})"),
        .delay = std::chrono::milliseconds(20)};
  });
  // One client serves all the threads, which is the point of the test.
  auto client = NewClient(server.url());
  constexpr int kCalls = 8;
  // Sized in advance so that each thread writes only its own element; this needs no lock and
  // nothing moves while they run.
  std::vector<std::string> summaries(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto result = client->Analyze("file " + std::to_string(i), "image/png");
      // An error's text is stored in place of the summary, so that it shows up in the comparison
      // after the join.
      summaries[i] = result ? result->Summary : result.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    // Each call must get the answer to its own request: a mixed-up reply would name another call's
    // data.
    EXPECT_EQ(summaries[i], "data:image/png;base64," + Base64("file " + std::to_string(i)));
  }
  EXPECT_EQ(server.requestCount(), size_t{kCalls});
}

TEST_F(AnalysisTest, TellsFailuresThatMayPassFromThoseThatWillNot) {
  struct Case {
    std::string name;
    CannedReply reply;
    bool mayPass;
    // Nothing when the client should report no pause, even if the reply carried a Retry-After
    // header.
    std::optional<std::chrono::seconds> retryAfter;
    bool throttled = false;  // every call should hold back, not only this one
  };
  // Status 408, 429 and the 5xx rows may pass; 400, 401, 403 and replies that cannot be used will
  // not. 429 counts as throttled with or without a pause, 503 only when it names one.
  const Case cases[] = {
      {"server error", {.status = 500, .body = "boom"}, true, std::nullopt},
      {"bad gateway", {.status = 502, .body = "gw"}, true, std::nullopt},
      {"request time-out", {.status = 408, .body = "slow"}, true, std::nullopt},
      {"rate limit with a pause",
       {.status = 429, .body = "wait", .headers = {{"Retry-After", "7"}}},
       true,
       std::chrono::seconds(7),
       true},
      {"unavailable with a pause",
       {.status = 503, .body = "later", .headers = {{"Retry-After", "120"}}},
       true,
       std::chrono::seconds(120),
       true},
      {"unavailable without a pause", {.status = 503, .body = "later"}, true, std::nullopt},
      {"rate limit without a pause", {.status = 429, .body = "wait"}, true, std::nullopt, true},
      // Only 429 and 503 say how long to wait.
      {"server error with a pause",
       {.status = 500, .body = "x", .headers = {{"Retry-After", "5"}}},
       true,
       std::nullopt},
      {"bad request", {.status = 400, .body = "no"}, false, std::nullopt},
      {"bad key", {.status = 401, .body = "no"}, false, std::nullopt},
      {"forbidden", {.status = 403, .body = "no"}, false, std::nullopt},
      {"reply that is no JSON", {.status = 200, .body = "not json"}, false, std::nullopt},
      {"no choices", {.status = 200, .body = R"({"choices":[]})"}, false, std::nullopt},
  };
  auto client = NewClient(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ReplyWith(c.reply);
    auto result = client->Analyze("data", "application/pdf");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().mayPass(), c.mayPass) << result.error().text();
    // Both sides are optionals, so a pause that is reported where none is expected fails as well.
    EXPECT_EQ(result.error().retryAfter(), c.retryAfter);
    EXPECT_EQ(result.error().throttled(), c.throttled);
    // Wrapped as the pipeline wraps it, it still tells.
    const Error wrapped("Kimi analysis failed", result.error());
    EXPECT_EQ(wrapped.mayPass(), c.mayPass);
    EXPECT_EQ(wrapped.throttled(), c.throttled);
  }

  // Nobody listens: a transport failure, which may pass.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Finds an unused port by binding to port 0 and closing the socket again.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The client is a temporary that is gone after this statement; the result is held by value and
  // is read afterwards.
  auto refused = NewClient("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x")
                     ->Analyze("data", "application/pdf");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().mayPass()) << refused.error().text();
}

}  // namespace
}  // namespace tessaly::processor
