/*
 * Turns the text after '?' into decoded pairs, and client text into a quoted form fit for
 * messages. ParseQuery cuts the text at '&' and '=' before it unescapes, so an encoded "%26" or
 * "%3D" stays part of its key or value. A bad pair keeps its raw text and carries an Error, and
 * QueryStatus later picks the one to report. Unescape builds its error with QuoteText.
 */
#include "api/query.h"

#include <unicode/uchar.h>

#include "common/text.h"

namespace tessaly::api {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kSemicolonError[] = "invalid semicolon separator in query";

// Letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool IsPrintable(int rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(rune) & kPrintable) != 0;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Goes from the highest digit down and keeps leading zeros: 0xA0 with 4 digits takes shifts 12,
  // 8, 4 and 0 and gives "00a0".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace

namespace {

Result<std::string> Unescape(std::string_view raw, bool plusIsSpace) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      // Skips the two digits, while the loop's own step passes the '%'. "%2F" gives 2 * 16 + 15 =
      // 47, which is '/'.
      i += 2;
    } else {
      // Near the end substr yields fewer than three characters, so "100%" reports just "%".
      return Fail("invalid URL escape " + QuoteText(raw.substr(i, 3)));
    }
  }
  return out;
}

}  // namespace

Result<std::string> UnescapeQueryComponent(std::string_view raw) { return Unescape(raw, true); }
Result<std::string> UnescapePath(std::string_view raw) { return Unescape(raw, false); }

std::vector<QueryParam> ParseQuery(std::string_view raw) {
  std::vector<QueryParam> params;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;

    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // Starts with the raw texts, which are replaced only when both key and value decode, so a
    // failed pair never ends up half decoded.
    QueryParam param{std::string(key), std::string(value), std::nullopt};
    // Looks at the raw pair, before any decoding: a literal ';' is refused, but "%3B" passes and
    // becomes a ';' in the result.
    if (pair.find(';') != std::string_view::npos) {
      param.error = Error(kSemicolonError);
    } else if (auto k = UnescapeQueryComponent(key); !k) {
      param.error = std::move(k.error());
    } else if (auto v = UnescapeQueryComponent(value); !v) {
      param.error = std::move(v.error());
    } else {
      param.key = std::move(*k);
      param.value = std::move(*v);
    }
    params.push_back(std::move(param));
  }
  return params;
}

Status QueryStatus(const std::vector<QueryParam>& params) {
  const Error* first = nullptr;
  for (const QueryParam& param : params) {
    if (!param.error) continue;
    // Recognised by its text, so ParseQuery must go on using the same constant. It wins over an
    // earlier escape error: "a=%zz&b;c" reports the semicolon.
    if (param.error->text() == kSemicolonError) {
      return tessaly::unexpected(*param.error);
    }
    if (first == nullptr) first = &*param.error;
  }
  if (first != nullptr) return tessaly::unexpected(*first);
  return {};
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune r = DecodeRune(text, pos);
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (r.rune < 0) {
      out += "\\x";
      // Writes the raw byte, as there is no valid rune to write.
      AppendHex(out, byte, 2);
    } else if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (IsPrintable(r.rune)) {
      out.append(text.substr(pos, r.size));
    } else {
      // The two lists run in parallel: a control character's position in kControls picks its
      // letter in kLetters, so '\n' at position 3 gives 'n'.
      constexpr std::string_view kControls("\a\b\f\n\r\t\v");
      constexpr char kLetters[] = "abfnrtv";
      const size_t control =
          r.rune < 0x80 ? kControls.find(static_cast<char>(r.rune)) : kControls.npos;
      // The test for r.rune below 0x80 above matters, because narrowing U+010A to char would give
      // 0x0A and pass for a newline.
      if (control != kControls.npos) {
        out += '\\';
        out += kLetters[control];
      } else if (r.rune < 0x80) {
        out += "\\x";
        AppendHex(out, static_cast<uint32_t>(r.rune), 2);
      } else if (r.rune < 0x10000) {
        out += "\\u";
        AppendHex(out, static_cast<uint32_t>(r.rune), 4);
      } else {
        out += "\\U";
        AppendHex(out, static_cast<uint32_t>(r.rune), 8);
      }
    }
    pos += r.size;
  }
  out += '"';
  return out;
}

}  // namespace tessaly::api
