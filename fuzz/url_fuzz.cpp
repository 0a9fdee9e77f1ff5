// The query, URL and path helpers on any text. Properties:
// - escaping and unescaping are inverse: UnescapeQueryComponent undoes
//   PercentEncode, UnescapePath undoes EscapePath, and a target built from an
//   escaped path parses back to that path;
// - a query string's well-formed pairs, encoded again, parse to the same pairs;
// - cleaning a path is idempotent and leaves no "//", "." or ".." element;
// - a Host value that passes IsValidHost holds no blank or control character;
// - QuoteText gives one quoted line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/query.h"
#include "api/url.h"
#include "common/path.h"
#include "fuzz/support/check.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

bool KeepNothing(unsigned char) { return false; }
bool KeepUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// No empty element, no ".", and ".." only in a leading run of a relative path.
bool ElementsAreClean(std::string_view path) {
  if (path == "." || path == "/") return true;
  const bool absolute = path.starts_with('/');
  bool leading = !absolute;
  size_t start = absolute ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto keep : {KeepNothing, KeepUnreserved}) {
    auto back = api::UnescapeQueryComponent(api::PercentEncode(text, keep));
    Check(back && *back == text);
  }
  const std::string escaped = api::EscapePath(text);
  auto path = api::UnescapePath(escaped);
  Check(path && *path == text);
  auto target = api::ParseRequestTarget("GET", "/" + escaped);
  Check(target && target->path == "/" + std::string(text) && target->rawQuery.empty());

  std::string again;
  std::vector<std::pair<std::string, std::string>> good;
  for (const api::QueryParam& p : api::ParseQuery(text)) {
    if (p.error) continue;
    if (!again.empty()) again += '&';
    again += api::PercentEncode(p.key, KeepUnreserved) + "=" +
             api::PercentEncode(p.value, KeepUnreserved);
    good.emplace_back(p.key, p.value);
  }
  std::vector<std::pair<std::string, std::string>> reparsed;
  for (const api::QueryParam& p : api::ParseQuery(again)) {
    Check(!p.error);
    reparsed.emplace_back(p.key, p.value);
  }
  Check(reparsed == good);

  const std::string cleanRequest = api::CleanRequestPath(text);
  Check(cleanRequest.starts_with('/'));
  Check(api::CleanRequestPath(cleanRequest) == cleanRequest);
  const std::string clean = CleanPath(text);
  Check(CleanPath(clean) == clean);
  Check(ElementsAreClean(clean));
  Check(ElementsAreClean(cleanRequest.size() > 1 && cleanRequest.ends_with('/')
                             ? std::string_view(cleanRequest).substr(0, cleanRequest.size() - 1)
                             : std::string_view(cleanRequest)));
  Check(BaseName(text).find('/') == std::string::npos || BaseName(text) == "/");

  if (api::IsValidHost(text)) {
    for (unsigned char c : text) Check(c > ' ' && c < 0x7F);
  }

  const std::string quoted = api::QuoteText(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  Check(quoted.find('\n') == std::string::npos && quoted.find('\r') == std::string::npos);
  return 0;
}
