#include "processor/kimi_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kPrompt =
    "Analyze this document and extract:\n\n"
    "1. **Category**: One of: tax, expense, bill, invoice, medical, receipt, bank, insurance, "
    "legal, correspondence, other\n"
    "2. **Summary**: 2-3 sentence summary of the document\n"
    "3. **Full Text**: Complete OCR text extraction\n"
    "4. **Is Expense**: true/false - is this a business expense, receipt, or invoice?\n"
    "5. **Amount**: If expense/invoice, the total amount (e.g., \"$123.45\")\n"
    "6. **Vendor**: If expense/invoice, the vendor/company name\n"
    "7. **Date**: Document date in YYYY-MM-DD format if visible\n\n"
    "Respond in JSON format:\n"
    "{\n"
    "  \"category\": \"...\",\n"
    "  \"summary\": \"...\",\n"
    "  \"full_text\": \"...\",\n"
    "  \"is_expense\": true/false,\n"
    "  \"amount\": \"...\",\n"
    "  \"vendor\": \"...\",\n"
    "  \"date\": \"...\"\n"
    "}";

size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Appends the standard padded base64 text of `data` to `out`.
void AppendBase64(std::string& out, std::string_view data) {
  // Whole groups of three bytes per call, small enough for EVP_EncodeBlock's int.
  constexpr size_t kChunk = 3 << 20;
  const size_t start = out.size();
  // EVP_EncodeBlock ends its output with a NUL: one byte of room for it.
  out.resize(start + Base64Size(data.size()) + 1);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  for (size_t pos = 0; pos < data.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, data.size() - pos);
    const auto* src = reinterpret_cast<const unsigned char*>(data.data() + pos);
    dst += EVP_EncodeBlock(dst, src, static_cast<int>(n));
  }
  out.pop_back();
}

// The request body. The data URL's base64 text is written straight into the
// body (its characters need no escaping), so that only the file and the body
// are held, not a separate copy of the base64 text.
std::string RequestBody(std::string_view data, std::string_view mimeType) {
  JsonWriter w;
  w.BeginObject();
  w.Key("max_tokens");
  w.Int(4096);
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("image_url");
  w.BeginObject();
  w.Key("url");
  w.String("data:" + std::string(mimeType) + ";base64,");
  const size_t urlEnd = w.str().size() - 1;  // the closing quote of the URL
  w.EndObject();
  w.Key("type");
  w.String("image_url");
  w.EndObject();
  w.BeginObject();
  w.Key("text");
  w.String(kPrompt);
  w.Key("type");
  w.String("text");
  w.EndObject();
  w.EndArray();
  w.Key("role");
  w.String("user");
  w.EndObject();
  w.EndArray();
  w.Key("model");
  w.String(kKimiModel);
  w.Key("temperature");
  w.Number("0.1");
  w.EndObject();

  const std::string& frame = w.str();
  std::string body;
  body.reserve(frame.size() + Base64Size(data.size()) + 1);
  body.append(frame, 0, urlEnd);
  AppendBase64(body, data);
  body.append(frame, urlEnd);
  return body;
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t AppendReply(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

struct Reply {
  long status = 0;  // 0 when no status line arrived
  std::string body;
  curl_off_t retryAfter = 0;  // the Retry-After header in seconds, 0 when absent
};

// Sends `body` and reads the reply into `reply`. A transport failure gives
// libcurl's own text; `reply` then holds the status when a status line had
// arrived (0 otherwise) and whatever part of the body was read.
Status Post(const std::string& url, const std::string& apiKey, const std::string& body,
            std::chrono::milliseconds timeout, Reply& reply) {
  InitCurl();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Fail("cannot create an HTTP client");
  CURL* h = handle.get();

  curl_slist* list = nullptr;
  for (const std::string& line :
       {"Authorization: Bearer " + apiKey, std::string("Content-Type: application/json"),
        // No "Expect: 100-continue" round trip before large bodies.
        std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("cannot create an HTTP request");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);

  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());  // not copied: body outlives the call
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &reply.retryAfter);
  if (rc != CURLE_OK) {
    // Connections break and time limits pass: a later try may get through.
    Error failed(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc));
    return tessaly::unexpected(std::move(failed.MayPass()));
  }
  return {};
}

Error DecodeTypeError(const JsonNode& value, std::string_view want) {
  return Error("json: cannot decode " + std::string(JsonTypeName(value)) + " into " +
               std::string(want));
}

// The used part of a chat-completions reply: each choice's message content.
// A choice without a message, or with a null content, has an empty content.
Result<std::vector<std::string>> DecodeChoices(JsonNode& reply) {
  std::vector<std::string> contents;
  JsonFields fields;
  fields.Custom("choices", [&contents](JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Array) {
      return tessaly::unexpected(DecodeTypeError(v, "the choices array"));
    }
    std::vector<std::string> decoded(v.elements.size());
    size_t i = 0;
    for (JsonNode& choice : v.elements) {
      std::string& content = decoded[i++];
      if (choice.kind != JsonNode::Kind::Object && choice.kind != JsonNode::Kind::Null) {
        return tessaly::unexpected(DecodeTypeError(choice, "a choice object"));
      }
      JsonFields choiceFields;
      choiceFields.Custom("message", [&content](JsonNode& m) -> Status {
        if (m.kind != JsonNode::Kind::Object) {
          return tessaly::unexpected(DecodeTypeError(m, "the message object"));
        }
        return JsonFields().Text("content", content).Decode(m);
      });
      if (auto status = choiceFields.Decode(choice); !status) return status;
    }
    contents = std::move(decoded);
    return {};
  });
  if (reply.kind != JsonNode::Kind::Object && reply.kind != JsonNode::Kind::Null) {
    return tessaly::unexpected(DecodeTypeError(reply, "the reply object"));
  }
  if (auto status = fields.Decode(reply); !status) return tessaly::unexpected(status.error());
  return contents;
}

// The text from the first '{' to the last '}', or `content` whole when there
// is no such pair.
std::string CutToObject(const std::string& content) {
  const size_t start = content.find('{');
  const size_t end = content.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end <= start) return content;
  return content.substr(start, end - start + 1);
}

// The result fields from the model's text; the fallback result when it is not
// an object of the seven fields (null sets no field).
KimiResult ParseResult(std::string text) {
  KimiResult result;
  JsonFields fields;
  fields.Text("category", result.Category)
      .Text("summary", result.Summary)
      .Text("full_text", result.FullText)
      .Bool("is_expense", result.IsExpense)
      .Text("amount", result.Amount)
      .Text("vendor", result.Vendor)
      .Text("date", result.Date);
  auto value = ParseJson(text);
  if (value && fields.Decode(*value)) return result;
  KimiResult fallback;
  fallback.Category = "other";
  fallback.Summary = "Failed to parse document";
  fallback.FullText = std::move(text);
  fallback.Parsed = false;
  return fallback;
}

}  // namespace

Result<KimiResult> KimiClient::Analyze(std::string_view data, std::string_view mimeType) const {
  std::string body = RequestBody(data, mimeType);

  Reply reply;
  Status sent = Post(settings.apiURL, settings.apiKey, body, settings.timeout, reply);
  body = std::string();  // the request is done with
  if (!sent) {
    // A failure while reading the body of a refusal still reports the
    // refusal, with whatever part of its body arrived. A 200 body is read
    // only up to the end of its first JSON value: a failure after that value
    // does not count.
    const bool refused = reply.status != 0 && reply.status != 200;
    if (!refused && (reply.status != 200 || !ParseFirstJsonValue(reply.body))) {
      return tessaly::unexpected(sent.error());
    }
  }
  if (reply.status != 200) {
    Error refused("API error " + std::to_string(reply.status) + ": " + reply.body);
    // A time-out, a rate limit or the service's own trouble may pass; a
    // refused key or request will not.
    if (reply.status == 408 || reply.status == 429 || reply.status >= 500) {
      std::optional<std::chrono::seconds> retryAfter;
      if ((reply.status == 429 || reply.status == 503) && reply.retryAfter > 0) {
        retryAfter = std::chrono::seconds(reply.retryAfter);
      }
      refused.MayPass(retryAfter);
      // A rate limit, or a pause the service names, holds for every call.
      if (reply.status == 429 || retryAfter) refused.Throttle();
    }
    return tessaly::unexpected(std::move(refused));
  }

  return DecodeAnalysisReply(reply.body);
}

Result<KimiResult> DecodeAnalysisReply(std::string_view body) {
  auto value = ParseFirstJsonValue(body);
  if (!value) return tessaly::unexpected(value.error());
  auto contents = DecodeChoices(*value);
  if (!contents) return tessaly::unexpected(contents.error());
  if (contents->empty()) return Fail("no response from API");
  return ParseResult(CutToObject(contents->front()));
}

}  // namespace tessaly::processor
