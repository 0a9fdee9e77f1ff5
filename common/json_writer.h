// The one JSON writer of the service: index file, API answers, analysis request.
//
// Strings are escaped so that the output is safe to embed in HTML: '"' and '\'
// as \" and \\; \b \t \n \f \r; other characters below U+0020 as \u00xx
// (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029
// as \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd.
// Everything else, '/' and non-ASCII letters included, is written unchanged.
//
// Members are written in the order the caller gives them; callers that build
// objects from maps pass the keys sorted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  // `indent` 0 writes compact JSON; otherwise each element and member goes on
  // a line of its own, indented by `indent` spaces per level, and empty
  // containers stay "[]" and "{}".
  explicit JsonWriter(int indent = 0) : indent_(indent) {}
  // The same, writing into `buffer` after clearing it, so that its memory
  // is used again.
  JsonWriter(int indent, std::string buffer) : indent_(indent), out_(std::move(buffer)) {
    out_.clear();
  }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // the next value is this member's
  void String(std::string_view value);
  void Bool(bool value);
  void Int(int64_t value);
  void Number(std::string_view literal);  // a number already written as JSON, e.g. "0.1"
  void Raw(std::string_view json);        // any value already written as JSON
  void Null();

  // Makes room for `bytes` more of output at once.
  void Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();

  int indent_;
  std::string out_;
  std::vector<bool> hasElements_;  // one entry per open container
  bool afterKey_ = false;
};

}  // namespace tessaly
