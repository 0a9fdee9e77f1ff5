#include "common/json_writer.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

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

#ifdef __SSE2__
// A bit for each of the sixteen bytes of `v` that is a stop byte. A signed
// compare with 0x20 catches the bytes below 0x20 and, being negative, every
// byte from 0x80 as well.
inline int StopMask(__m128i v) {
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(hit);
}
#endif

// The escape of the ASCII stop byte `c` at `out`; returns its end.
char* PutAsciiEscape(char* out, unsigned char c) {
  const char* two = nullptr;
  switch (c) {
    case '"':
      two = "\\\"";
      break;
    case '\\':
      two = "\\\\";
      break;
    case '\b':
      two = "\\b";
      break;
    case '\t':
      two = "\\t";
      break;
    case '\n':
      two = "\\n";
      break;
    case '\f':
      two = "\\f";
      break;
    case '\r':
      two = "\\r";
      break;
    case '<':
      std::memcpy(out, "\\u003c", 6);
      return out + 6;
    case '>':
      std::memcpy(out, "\\u003e", 6);
      return out + 6;
    case '&':
      std::memcpy(out, "\\u0026", 6);
      return out + 6;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, escape, sizeof escape);
      return out + 6;
    }
  }
  std::memcpy(out, two, 2);
  return out + 2;
}

// The length of the valid UTF-8 form at `p` (whose first byte is from
// 0x80), or 0 when it is not one.
inline size_t Utf8Width(const unsigned char* p, size_t left) {
  const unsigned c = p[0];
  auto continuation = [p](size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(1) || !continuation(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;  // overlong, too large
    return 4;
  }
  return 0;
}

// Whether the valid form of `width` bytes at `p` is U+2028 or U+2029.
inline bool IsSeparator(const unsigned char* p, size_t width) {
  return width == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Written straight into the string's memory, with room for the worst case
  // (each byte escaped as six), then cut to what was written. Bytes that
  // need no escape are copied sixteen at a time as they are scanned.
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  const size_t start = out.size();
  out.resize_and_overwrite(start + size * 6 + 2, [&](char* buffer, size_t) {
    char* dst = buffer + start;
    *dst++ = '"';
    size_t pos = 0;
    for (;;) {
#ifdef __SSE2__
      // Each block is stored whole before it is looked at; only the part
      // before its first stop byte counts. The room for the worst case
      // leaves space for the whole block.
      bool stopped = false;
      while (!stopped && pos + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        const int mask = StopMask(v);
        const int run = mask == 0 ? 16 : __builtin_ctz(mask);
        pos += run;
        dst += run;
        stopped = mask != 0;
      }
#endif
      while (pos < size && !kStops[data[pos]]) *dst++ = static_cast<char>(data[pos++]);
      if (pos == size) break;

      const unsigned char c = data[pos];
      if (c < 0x80) {
        dst = PutAsciiEscape(dst, c);
        ++pos;
        continue;
      }
      const size_t width = Utf8Width(data + pos, size - pos);
      if (width == 0) {
        std::memcpy(dst, "\\ufffd", 6);
        dst += 6;
        ++pos;
      } else if (IsSeparator(data + pos, width)) {
        std::memcpy(dst, data[pos + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        dst += 6;
        pos += 3;
      } else {
        for (size_t i = 0; i < width; ++i) *dst++ = static_cast<char>(data[pos++]);
      }
    }
    *dst++ = '"';
    return static_cast<size_t>(dst - buffer);
  });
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

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace tessaly
