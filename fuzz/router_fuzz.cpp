// The server's whole request handling (the router behind the cross-origin
// wrapper, with the real handler table over a small catalogue) on any
// request. Properties: the status is a real one; every answer carries the
// cross-origin fields; no header holds a line break; a JSON answer is valid
// JSON; a redirect names a target that parses and that leads, within two
// more hops, to an answer that is not a redirect.
//
// Input: "METHOD TARGET", a line feed, header lines "Name: value" each ended
// by a line feed, an empty line, then the body.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "api/message.h"
#include "api/url.h"
#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_service.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

// The body, handed out in reads of at most seven bytes.
class MemoryBody final : public api::BodyReader {
 public:
  explicit MemoryBody(std::string_view bytes) : rest(bytes) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min({out.size(), rest.size(), size_t{7}});
    std::copy_n(rest.data(), n, out.data());
    rest.remove_prefix(n);
    return n;
  }
  std::optional<uint64_t> ContentLength() const override { return rest.size(); }

 private:
  std::string_view rest;
};

// What the connection's parser lets through: no control characters or
// blanks in a target, none but tabs in a header value.
bool Acceptable(std::string_view text, bool tabs) {
  return std::all_of(text.begin(), text.end(), [tabs](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u > 0x20 && u != 0x7F) || (tabs && (u == ' ' || u == '\t'));
  });
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Serves one request; nothing when `target` cannot be parsed (the connection
// answers 400 itself then).
std::optional<api::Response> Serve(std::string_view method, std::string_view target,
                                   const api::RequestHeaders& headers, std::string_view body) {
  auto parsed = api::ParseRequestTarget(method, target);
  if (!parsed) return std::nullopt;
  api::Request req;
  req.method = method;
  req.target = target;
  req.headers = headers;
  req.path = parsed->path;
  req.rawQuery = parsed->rawQuery;
  MemoryBody reader(body);
  req.body = &reader;
  api::Response resp = fuzzing::FuzzServer().ServeHTTP(req);
  if (resp.afterWrite) resp.afterWrite();

  Check(resp.status >= 100 && resp.status <= 599);
  auto cors = resp.headers.find("Access-Control-Allow-Origin");
  Check(cors != resp.headers.end() && cors->second == "*");
  for (const auto& [name, value] : resp.headers) Check(!HasLineBreak(name) && !HasLineBreak(value));
  auto type = resp.headers.find("Content-Type");
  if (type != resp.headers.end() && type->second.starts_with("application/json")) {
    boost::system::error_code ec;
    (void)boost::json::parse(resp.body + resp.pieces.Join(), ec);
    Check(!ec);
  }
  return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = [&input]() -> std::optional<std::string_view> {
    const size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view text = input.substr(0, nl);
    input.remove_prefix(nl + 1);
    return text;
  };
  std::optional<std::string_view> requestLine = line();
  if (!requestLine) return 0;
  const size_t space = requestLine->find(' ');
  if (space == std::string_view::npos || space == 0) return 0;
  const std::string_view method = requestLine->substr(0, space);
  const std::string_view target = requestLine->substr(space + 1);
  if (!Acceptable(method, false) || !Acceptable(target, false)) return 0;
  api::RequestHeaders headers;
  for (std::optional<std::string_view> h = line(); h && !h->empty(); h = line()) {
    const size_t colon = h->find(':');
    if (colon == std::string_view::npos || colon == 0) return 0;
    std::string_view value = h->substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (!Acceptable(h->substr(0, colon), false) || !Acceptable(value, true)) return 0;
    headers.Add(std::string(h->substr(0, colon)), std::string(value));
  }

  std::optional<api::Response> resp = Serve(method, target, headers, input);
  for (int hop = 0; resp && resp->status == 301 && method != "CONNECT"; ++hop) {
    Check(hop < 3);
    auto location = resp->headers.find("Location");
    Check(location != resp->headers.end());
    resp = Serve(method, location->second, headers, "");
    Check(resp.has_value());
  }
  return 0;
}
