#include "common/json_writer.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>

#include "common/text.h"

namespace tessaly {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a byte ends a run of bytes that are copied as they are: the bytes
// below 0x20, '"', '\\', '<', '>' and '&', which are escaped, and every byte
// from 0x80, which starts a UTF-8 form to be checked.
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) {
    stops[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return stops;
}();

// The position of the first stop byte at or after `pos`; `size` when none.
size_t FindStop(const char* text, size_t pos, size_t size) {
#ifdef __SSE2__
  // Sixteen bytes at a time. A signed compare with 0x20 catches the bytes
  // below 0x20 and, being negative, every byte from 0x80 as well.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; pos + 16 <= size; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, ampersand));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return pos + __builtin_ctz(mask);
  }
#endif
  while (pos < size && !kStops[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Runs of bytes that need no escape are copied at once; most text is one
  // such run, or a few.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* data = text.data();
  const size_t size = text.size();
  size_t runStart = 0;
  for (size_t pos = 0;;) {
    pos = FindStop(data, pos, size);
    if (pos == size) break;
    const unsigned char c = static_cast<unsigned char>(data[pos]);
    std::string_view escape;
    size_t width = 1;
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(text, pos);
      width = r.size;
      if (r.rune >= 0 && r.rune != 0x2028 && r.rune != 0x2029) {
        pos += width;  // valid UTF-8 stays in the run
        continue;
      }
      escape = r.rune < 0 ? "\\ufffd" : r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    }
    out.append(data + runStart, pos - runStart);
    if (escape.empty()) {
      AppendAsciiEscape(out, c);
    } else {
      out.append(escape);
    }
    pos += width;
    runStart = pos;
  }
  out.append(data + runStart, size - runStart);
  out += '"';
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(hasElements_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElements_.empty()) return;
  if (hasElements_.back()) out_ += ',';
  hasElements_.back() = true;
  if (indent_ > 0) NewLine();
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  hasElements_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  const bool had = hasElements_.back();
  hasElements_.pop_back();
  if (had && indent_ > 0) NewLine();
  out_ += bracket;
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace tessaly
