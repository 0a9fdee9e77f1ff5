#include "processor/kimi_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "processor/content_file.h"
#include "render/page_image.h"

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

uint64_t Base64Size(uint64_t n) { return (n + 2) / 3 * 4; }

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock ends its output with a NUL: one byte of room for it.
  std::string text(Base64Size(data.size()) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

// An image a request carries, encoded.
struct EncodedImage {
  std::string mimeType;
  std::string bytes;
};

// What a request carries beside the instruction.
struct Carried {
  // The media type of the document sent as it is, its base64 text made as
  // it is sent; empty when it is not sent so.
  std::string documentType;
  std::vector<EncodedImage> images;  // rendered from the document, in order
  std::string note;                  // a line before the instruction
};

// A request body's JSON text, cut where the streamed document's base64 text
// goes: `head` ends inside its data URL after "base64,", `tail` begins with
// the URL's closing quote. Without a streamed document, `head` holds it all.
struct Frame {
  std::string head, tail;
};

// The hosted form: the document, then the instruction, with the keys in the
// order they have always been sent. The other form: the instruction (after
// the note), then the document or its images, and response_format when a
// JSON reply is asked for.
Frame MakeFrame(const KimiSettings& settings, const Carried& carried, bool askForJson) {
  const bool hosted = settings.form == RequestForm::kHosted;
  JsonWriter w;
  size_t cut = std::string::npos;
  auto imagePart = [&w, &cut](std::string_view mimeType, const std::string* bytes) {
    w.BeginObject();
    w.Key("image_url");
    w.BeginObject();
    w.Key("url");
    const std::string prefix = "data:" + std::string(mimeType) + ";base64,";
    if (bytes != nullptr) {
      w.String(prefix + Base64(*bytes));
    } else {
      w.String(prefix);
      cut = w.str().size() - 1;  // the closing quote of the URL
    }
    w.EndObject();
    w.Key("type");
    w.String("image_url");
    w.EndObject();
  };
  auto textPart = [&w, &carried] {
    w.BeginObject();
    w.Key("text");
    w.String(carried.note.empty() ? std::string(kPrompt)
                                  : carried.note + "\n\n" + std::string(kPrompt));
    w.Key("type");
    w.String("text");
    w.EndObject();
  };

  w.BeginObject();
  w.Key("max_tokens");
  w.Int(4096);
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  if (!hosted) textPart();
  if (!carried.documentType.empty()) imagePart(carried.documentType, nullptr);
  for (const EncodedImage& image : carried.images) imagePart(image.mimeType, &image.bytes);
  if (hosted) textPart();
  w.EndArray();
  w.Key("role");
  w.String("user");
  w.EndObject();
  w.EndArray();
  w.Key("model");
  w.String(settings.model);
  if (askForJson) {
    w.Key("response_format");
    w.BeginObject();
    w.Key("type");
    w.String("json_object");
    w.EndObject();
  }
  w.Key("temperature");
  w.Number("0.1");
  w.EndObject();

  std::string text = w.Take();
  if (cut == std::string::npos) return {std::move(text), ""};
  return {text.substr(0, cut), text.substr(cut)};
}

// The request body, made as libcurl reads it: the frame around the streamed
// document's data URL, whose base64 text is encoded from the document piece
// by piece (its characters need no escaping), so that neither the document
// nor its text is ever held whole.
class RequestBody {
 public:
  // `document` is the streamed document, or nullptr when there is none.
  RequestBody(Frame frame, const DocumentContent* document);

  uint64_t size() const { return head.size() + encodedSize + tail.size(); }

  // Copies the next bytes of the body into `into`, as many as fit; 0 at the
  // end. Fails as reading the document does.
  Result<size_t> Read(std::span<char> into);

  // Makes the body's byte at `position` the next one read; false when it
  // lies beyond the end.
  bool Seek(uint64_t position);

 private:
  // Whole groups of three bytes per piece, small enough for EVP_EncodeBlock's
  // int: 768 KiB of the document, 1 MiB of text.
  static constexpr size_t kRawPiece = 3 << 18;
  static constexpr size_t kTextPiece = kRawPiece / 3 * 4;

  // Makes `text` the piece of base64 text that holds its byte `at`.
  Status encodePieceAt(uint64_t at);

  const DocumentContent* const document;
  const std::string head, tail;  // the frame before and after the base64 text
  const uint64_t encodedSize;
  uint64_t position = 0;   // of the next byte to read
  std::string raw, text;   // the document's piece and its base64 text
  uint64_t textStart = 0;  // where `text` begins in the base64 text
};

RequestBody::RequestBody(Frame frame, const DocumentContent* content)
    : document(content),
      head(std::move(frame.head)),
      tail(std::move(frame.tail)),
      encodedSize(content != nullptr ? Base64Size(content->size()) : 0) {}

Status RequestBody::encodePieceAt(uint64_t at) {
  const uint64_t piece = at / kTextPiece;
  const uint64_t rawStart = piece * kRawPiece;
  const auto n = static_cast<size_t>(std::min<uint64_t>(kRawPiece, document->size() - rawStart));
  raw.resize(n);
  if (Status read = document->ReadAt(rawStart, raw); !read) return read;
  // EVP_EncodeBlock ends its output with a NUL: one byte of room for it.
  text.resize(Base64Size(n) + 1);
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n));
  text.resize(static_cast<size_t>(written));
  textStart = piece * kTextPiece;
  return {};
}

Result<size_t> RequestBody::Read(std::span<char> into) {
  size_t done = 0;
  while (done < into.size() && position < size()) {
    std::string_view from;  // the bytes of the body from `position` on, as far as they are at hand
    if (position < head.size()) {
      from = std::string_view(head).substr(position);
    } else if (const uint64_t at = position - head.size(); at < encodedSize) {
      if (at < textStart || at >= textStart + text.size()) {
        if (Status encoded = encodePieceAt(at); !encoded)
          return tessaly::unexpected(encoded.error());
      }
      from = std::string_view(text).substr(static_cast<size_t>(at - textStart));
    } else {
      from = std::string_view(tail).substr(static_cast<size_t>(at - encodedSize));
    }
    const size_t n = std::min(from.size(), into.size() - done);
    std::memcpy(into.data() + done, from.data(), n);
    done += n;
    position += n;
  }
  return done;
}

bool RequestBody::Seek(uint64_t to) {
  if (to > size()) return false;
  position = to;
  return true;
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

// The request body as libcurl reads it, and the failure that stopped it.
struct Sending {
  RequestBody& body;
  std::optional<Error> failure;
};

size_t SendBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* sending = static_cast<Sending*>(userdata);
  auto read = sending->body.Read(std::span(buffer, size * nitems));
  if (!read) {
    sending->failure = std::move(read.error());
    return CURL_READFUNC_ABORT;
  }
  return *read;
}

// libcurl rewinds the body when it must send it again.
int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* sending = static_cast<Sending*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return sending->body.Seek(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Sends `body` and reads the reply into `reply`. A transport failure gives
// libcurl's own text, a failure to read the document its own; `reply` then
// holds the status when a status line had arrived (0 otherwise) and
// whatever part of the body was read.
Status Post(const std::string& url, const std::string& apiKey, RequestBody& body,
            std::chrono::milliseconds timeout, Reply& reply) {
  InitCurl();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Fail("cannot create an HTTP client");
  CURL* h = handle.get();

  std::vector<std::string> lines = {"Content-Type: application/json",
                                    // No "Expect: 100-continue" round trip before large bodies.
                                    "Expect:"};
  if (!apiKey.empty()) lines.insert(lines.begin(), "Authorization: Bearer " + apiKey);
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("cannot create an HTTP request");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);

  Sending sending{body, std::nullopt};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The body's length is known before it is made: sent as Content-Length.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, SendBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &sending);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &sending);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &reply.retryAfter);
  if (sending.failure) return tessaly::unexpected(std::move(*sending.failure));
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

// The line before the instruction that counts a PDF's pages sent as images.
std::string PagesNote(int pages, int sent) {
  if (sent == pages) {
    return pages == 1 ? "The document has 1 page; it follows as an image."
                      : "The document has " + std::to_string(pages) +
                            " pages; they follow as images, in order.";
  }
  return "The document has " + std::to_string(pages) + " pages; the first " + std::to_string(sent) +
         (sent == 1 ? " follows as an image" : " follow as images, in order") + ", and " +
         std::to_string(pages - sent) + (pages - sent == 1 ? " is" : " are") + " left out.";
}

// PDF pages are drawn at this resolution, then fitted to kMaxImageSide.
constexpr int kPageDpi = 200;
constexpr int kJpegQuality = 85;

// What a request of `settings` carries for the document: itself, or images
// made from it. The hosted model reads PDF, PNG and JPEG files as they are;
// an image of another format (HEIC, TIFF, WebP) goes to it, as to every
// other endpoint, as JPEG images of its pages. Fails as rendering does.
Result<Carried> Carry(const KimiSettings& settings, const DocumentContent& content,
                      std::string_view mimeType) {
  Carried carried;
  const bool pdf = mimeType == "application/pdf";
  const bool readAsItIs = pdf || mimeType == "image/png" || mimeType == "image/jpeg";
  if ((settings.form == RequestForm::kHosted && readAsItIs) || (pdf && settings.sendPdf)) {
    carried.documentType = mimeType;
    return carried;
  }
  Result<ContentFile> file = ContentFile::Of(content);
  if (!file) return tessaly::unexpected(std::move(file.error()));
  // Only a PDF's and a TIFF's pages are pages of a paper; the other images
  // a file may hold (a HEIC's burst, a WebP's animation) are not.
  int pages = 1;
  if (pdf || mimeType == "image/tiff") {
    Result<int> count = render::PageCount(file->path());
    if (!count) return tessaly::unexpected(std::move(count.error()));
    pages = *count;
  }
  const int sent = std::min(pages, settings.maxPages);
  for (int page = 0; page < sent; ++page) {
    // One page at a time: only its encoded image is kept.
    Result<render::Raster> raster =
        render::RenderPage(file->path(), page, {.dpi = kPageDpi, .maxLongSide = kMaxImageSide});
    if (!raster) return tessaly::unexpected(std::move(raster.error()));
    Result<std::string> jpeg = render::EncodeJpeg(*raster, kJpegQuality);
    if (!jpeg) return tessaly::unexpected(std::move(jpeg.error()));
    carried.images.push_back({"image/jpeg", std::move(*jpeg)});
  }
  if (pdf || pages > 1) carried.note = PagesNote(pages, sent);
  return carried;
}

// The error for a reply with a status other than 200.
Error Refusal(const Reply& reply) {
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
  return refused;
}

// Sends one request for the document and reads its reply.
Result<Reply> Call(const KimiSettings& settings, const DocumentContent& content,
                   const Carried& carried, bool askForJson) {
  RequestBody body(MakeFrame(settings, carried, askForJson),
                   carried.documentType.empty() ? nullptr : &content);
  Reply reply;
  Status sent = Post(settings.apiURL, settings.apiKey, body, settings.timeout, reply);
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
  return reply;
}

}  // namespace

Result<KimiResult> KimiClient::Analyze(const DocumentContent& content,
                                       std::string_view mimeType) const {
  Result<Carried> carried = Carry(settings, content, mimeType);
  if (!carried) return Fail("cannot make images of the document", std::move(carried.error()));
  const bool askForJson = settings.form == RequestForm::kCompatible && !jsonReplyRefused.load();
  Result<Reply> reply = Call(settings, content, *carried, askForJson);
  if (askForJson && reply && reply->status == 400) {
    // An endpoint that does not know response_format is asked again without
    // it, and never asked for it again once that is answered.
    reply = Call(settings, content, *carried, false);
    if (reply && reply->status != 400) jsonReplyRefused = true;
  }
  if (!reply) return tessaly::unexpected(std::move(reply.error()));
  if (reply->status != 200) return tessaly::unexpected(Refusal(*reply));
  Result<KimiResult> result = DecodeAnalysisReply(reply->body);
  if (result) result->Analysis = settings.analysis;
  return result;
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
