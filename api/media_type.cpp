// Content-Type and Content-Disposition values: a type and its parameters,
// after RFC 2045 section 5.1 and RFC 2231.
#include "api/media_type.h"

#include <cstring>

#include "api/query.h"

namespace tessaly::api {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 text stay intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// strchr also matches the terminating zero of its list, so a NUL byte has to be excluded
// separately.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsTSpecial(c);
}

// Splits a leading token off `v`; "" when `v` does not begin with one.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  const std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted-string at the start of `v`, unquoted; nullopt (with `v`
// unchanged) when there is neither. A backslash escapes only a tspecial, so
// that unescaped Windows paths ("C:\dir\a.pdf") keep their backslashes.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // In "C:\dir" the backslash stands before 'd', which is no tspecial, and is kept; \" gives a
    // plain quote that does not end the string.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    // A line break inside the quotes makes the value invalid.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> PercentDecode(std::string_view s) {
  auto decoded = UnescapePath(s);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// An RFC 2231 extended value "charset'language'percent-encoded", for the
// charsets UTF-8 and US-ASCII.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  // In "UTF-8'en'a%20b" the two quotes enclose the language, which is ignored; the charset before
  // them is compared without regard to case, and the rest is percent-decoded.
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns nullopt when the type or a parameter is malformed. Extended parameters are collected
// first and merged at the end, since their pieces may come in any order.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType media;
  const std::string_view base = v.substr(0, v.find(';'));
  media.type = AsciiLower(TrimSpace(base));
  {
    std::string_view rest = media.type;
    if (ConsumeToken(rest).empty()) return std::nullopt;
    // The subtype is optional, so a bare token such as "form-data" passes, but "text/" and "text/a
    // b" do not.
    if (!rest.empty()) {
      if (rest[0] != '/') return std::nullopt;
      rest.remove_prefix(1);
      if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
    }
  }

  // Parameters whose names hold a '*', by the name before it.
  std::map<std::string, std::map<std::string, std::string>> extended;
  v.remove_prefix(base.size());
  for (;;) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // Parsing advances a copy, so that after a failure `v` still shows what was left and a lone
    // trailing semicolon can be told from a broken parameter.
    std::string_view rest = v;
    std::optional<std::string> value;
    std::string name;
    if (rest[0] == ';') {
      rest = TrimLeft(rest.substr(1));
      name = AsciiLower(ConsumeToken(rest));
      rest = TrimLeft(rest);
      if (!name.empty() && !rest.empty() && rest[0] == '=') {
        rest = TrimLeft(rest.substr(1));
        value = ConsumeValue(rest);
      }
    }
    if (!value) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon
      return std::nullopt;
    }
    // "filename*0*" is filed under "filename" with its full name as the key, so the suffix can be
    // examined later.
    auto& target = name.find('*') == std::string::npos ? media.params
                                                       : extended[name.substr(0, name.find('*'))];
    auto [it, inserted] = target.emplace(name, *value);
    // A repeated parameter is accepted if its value is the same; two different values make the
    // whole header invalid.
    if (!inserted && it->second != *value) return std::nullopt;
    v = rest;
  }

  for (const auto& [name, pieces] : extended) {
    // "name*" takes precedence over numbered pieces, and over a plain "name" too if it decodes; if
    // it does not, the plain value stays.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = DecodeExtendedValue(single->second)) media.params[name] = *decoded;
      continue;
    }
    std::string joined;
    bool any = false;
    // Joins pieces from 0 up to the first gap: filename*0="a" and filename*1="b.pdf" give
    // "ab.pdf", while a piece 3 without a piece 2 is ignored.
    for (int n = 0;; ++n) {
      const std::string piece = name + "*" + std::to_string(n);
      if (auto plain = pieces.find(piece); plain != pieces.end()) {
        joined += plain->second;
        any = true;
        continue;
      }
      auto encoded = pieces.find(piece + "*");
      if (encoded == pieces.end()) break;
      any = true;
      // The charset and language prefix stands in piece 0 alone; later encoded pieces are just
      // percent-encoded text.
      auto decoded = n == 0 ? DecodeExtendedValue(encoded->second) : PercentDecode(encoded->second);
      if (decoded) joined += *decoded;
    }
    // Replaces a plain parameter of the same name. Without a piece 0 nothing was joined, and the
    // plain one is left alone.
    if (any) media.params[name] = joined;
  }
  return media;
}

}  // namespace tessaly::api
