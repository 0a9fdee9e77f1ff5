/*
 * Turns an open file into an HTTP answer, whole or as one byte range. FileResponse first lets
 * If-Range decide whether the Range field counts, then has ParseRange turn it into an offset and a
 * length, and from these it picks 200, 206 or 416. The body holds just the descriptor and the part
 * to send; no file content is read here. The If-None-Match test and the Content-Disposition value
 * are separate helpers that callers use on their own.
 */
#include "api/file_response.h"

#include <charconv>
#include <memory>

#include "api/media_type.h"
#include "api/url.h"

namespace tessaly::api {
namespace {

// A decimal number that takes all of `text`.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters leave `end` short and overflow sets `error`, so "12x" and a number beyond
  // 64 bits both give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 8187's attr-char: kept as they are in an ext-value.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool NoneMatchHolds(std::string_view wanted, std::string_view etag) {
  while (!wanted.empty()) {
    const size_t comma = wanted.find(',');
    std::string_view item = wanted.substr(0, comma);
    wanted = comma == std::string_view::npos ? "" : wanted.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Dropping the weak mark lets W/"abc" match "abc".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag || item == "*") return true;
  }
  return false;
}

RangeRequest ParseRange(std::string_view value, uint64_t size) {
  value = TrimSpace(value);
  if (!value.starts_with("bytes=")) return {};
  std::string_view byteRange = TrimSpace(value.substr(6));
  const size_t dash = byteRange.find('-');
  if (dash == std::string_view::npos || byteRange.find(',') != std::string_view::npos) return {};
  const std::string_view firstText = TrimSpace(byteRange.substr(0, dash));
  const std::string_view lastText = TrimSpace(byteRange.substr(dash + 1));
  if (firstText.empty()) {
    const std::optional<uint64_t> suffix = ParseNumber(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.unsatisfiable = true};
    // "bytes=-500" of 2000 bytes gives offset 1500 and length 500. A suffix longer than the body
    // gives all of it.
    const uint64_t length = std::min(*suffix, size);
    return {.range = ByteRange{size - length, length}};
  }
  const std::optional<uint64_t> first = ParseNumber(firstText);
  if (!first) return {};
  std::optional<uint64_t> last;
  if (!lastText.empty()) {
    last = ParseNumber(lastText);
    // A reversed range such as "bytes=9-5" is bad syntax, so it is ignored before the size is
    // looked at.
    if (!last || *last < *first) return {};
  }
  if (*first >= size) return {.unsatisfiable = true};
  // "bytes=100-999" of 500 bytes ends at 499, which gives length 400. `size - 1` cannot wrap, as
  // an empty body has returned above.
  const uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {.range = ByteRange{*first, end - *first + 1}};
}

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  std::string fallback;
  for (char c : filename) {
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores: "é.pdf" gives
    // "__.pdf".
    fallback += byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\' ? '_' : c;
  }
  std::string value = std::string(type) + "; filename=\"" + fallback + "\"";
  if (fallback != filename) value += "; filename*=UTF-8''" + PercentEncode(filename, IsAttrChar);
  return value;
}

Response FileResponse(const Request& req, FileDescriptor fd, uint64_t size, std::string_view etag,
                      std::map<std::string, std::string> headers) {
  Response resp;
  RangeRequest wanted;
  if (std::optional<std::string_view> range = req.headers.Get("Range")) {
    const std::optional<std::string_view> ifRange = req.headers.Get("If-Range");
    // Without an etag, If-Range can never hold, and a weak tag does not equal the strong one. In
    // both cases the whole file is served.
    if (!ifRange || (!etag.empty() && TrimSpace(*ifRange) == etag))
      wanted = ParseRange(*range, size);
  }
  if (wanted.unsatisfiable) {
    // The caller's `headers` are left off, since they describe the file and this body is a
    // message.
    resp = ErrorResponse(416, "Range not satisfiable");
    resp.headers["Content-Range"] = "bytes */" + std::to_string(size);
    resp.headers["Accept-Ranges"] = "bytes";
    return resp;
  }
  resp.headers = std::move(headers);
  resp.headers["Accept-Ranges"] = "bytes";
  if (!etag.empty()) resp.headers["ETag"] = std::string(etag);
  // The descriptor is shared, so it stays open as long as some copy of the body holds it.
  FileBody body{std::make_shared<const FileDescriptor>(std::move(fd)), 0, size};
  if (wanted.range) {
    resp.status = 206;
    body.offset = wanted.range->offset;
    body.length = wanted.range->length;
    // The last position is inclusive: offset 100 and length 400 of 500 bytes read "bytes
    // 100-499/500".
    resp.headers["Content-Range"] = "bytes " + std::to_string(body.offset) + "-" +
                                    std::to_string(body.offset + body.length - 1) + "/" +
                                    std::to_string(size);
  }
  resp.file = std::move(body);
  return resp;
}

}  // namespace tessaly::api
