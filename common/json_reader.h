// Reading JSON the way the service reads every JSON text it is given.
//
// Parsing is lenient about text: a byte that is not part of valid UTF-8, and
// a \u escape of a lone surrogate (half of a pair), each decode to U+FFFD,
// so every string read is valid UTF-8. Objects keep every member in the
// order written, a key that repeats included.
//
// Decoding an object into fields matches each member's key to a field
// exactly or, failing that, without regard to case; a member whose value is
// null sets nothing; a member of the wrong JSON type fails the whole decode;
// unknown members are ignored. Members are applied in order, so when several
// keys match one field the last one that is not null counts.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessaly {

// One parsed JSON value. Numbers are not kept: the service reads none.
struct JsonNode {
  // Declared, so that Clang can tell that a JsonNode can be made without
  // looking into the containers of JsonNode that it holds.
  JsonNode() = default;

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;                                   // for Bool
  std::string text;                                       // for String
  std::vector<JsonNode> elements;                         // for Array
  std::vector<std::pair<std::string, JsonNode>> members;  // for Object, in order
};

// Parses `text` as exactly one JSON value, with only white space around it.
Result<JsonNode> ParseJson(std::string_view text);

// Parses the first JSON value in `text`; whatever follows it is not read.
// An empty or all-white-space text fails with "EOF", a text that breaks off
// inside the value with "unexpected EOF".
Result<JsonNode> ParseFirstJsonValue(std::string_view text);

// Reads a JSON array one element at a time, holding only the element being
// parsed: each element goes to `element` as soon as it is complete. Feed the
// text in pieces of any size with Write, then call Finish. A top-level null
// counts as an empty array; any other value that is not an array fails, as
// does the first failure of `element`.
class JsonArrayReader {
 public:
  using ElementSink = std::function<Status(JsonNode&&)>;
  explicit JsonArrayReader(ElementSink element);
  ~JsonArrayReader();
  JsonArrayReader(const JsonArrayReader&) = delete;
  JsonArrayReader& operator=(const JsonArrayReader&) = delete;

  Status Write(std::string_view piece);
  // The end of the text: it must have held exactly one value.
  Status Finish();
  // The number of elements passed on, null elements included.
  size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rewrites, in place, each \u escape of a lone surrogate in the JSON text
// `text` as \ufffd (the same length); whether it changed anything. The
// whole-text parse functions here do this themselves.
bool MendLoneSurrogates(std::span<char> text);

// Reads the JSON array `text` whole with a JsonArrayReader.
Status ParseJsonArray(std::string_view text, const JsonArrayReader::ElementSink& element);

// The JSON type's name as used in decode errors: "string", "number", ...
std::string_view JsonTypeName(const JsonNode& value);

// A set of named fields that one JSON object is decoded into. The bound
// targets must outlive the JsonFields.
class JsonFields {
 public:
  // Called for each non-null matching member; may take the value's parts.
  using Decoder = std::function<Status(JsonNode&)>;

  JsonFields& Text(std::string_view key, std::string& target);
  JsonFields& Bool(std::string_view key, bool& target);
  // A field with its own decoder.
  JsonFields& Custom(std::string_view key, Decoder decode);

  // Decodes `value` into the fields, taking the texts it sets out of it. A
  // null `value` sets nothing and succeeds; anything else but an object fails.
  Status Decode(JsonNode& value) const;

 private:
  struct Field {
    std::string key;
    Decoder decode;
  };
  const Field* Find(std::string_view key) const;

  std::vector<Field> fields_;
};

}  // namespace tessaly
