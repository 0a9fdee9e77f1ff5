#include "common/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <optional>

#include "common/text.h"

namespace tessaly {
namespace {

namespace json = boost::json;
using ErrorCode = boost::system::error_code;

json::parse_options Options() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced below, string by string
  options.max_depth = 10000;
  return options;
}

bool AllWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Error ParseError(const ErrorCode& ec, size_t offset) {
  return Error("invalid JSON at offset " + std::to_string(offset) + ": " + ec.message());
}

Error TypeError(std::string_view key, const JsonNode& value, std::string_view want) {
  return Error("json: cannot decode " + std::string(JsonTypeName(value)) + " into " +
               std::string(want) + " field \"" + std::string(key) + "\"");
}

// The code unit of the \uXXXX escape at `at` (the backslash), or -1.
int EscapedUnit(std::span<const char> text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

// Builds the values of one JSON text from the parser's events. At the top
// level of an array in streaming form, each element is handed on as soon as
// it is complete instead of being kept.
class NodeBuilder {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  // Without a sink, the whole value is built in root().
  explicit NodeBuilder(const JsonArrayReader::ElementSink* sink = nullptr) : sink_(sink) {}

  JsonNode& root() { return root_; }
  size_t count() const { return count_; }
  // The sink's failure, or the top level's wrong type, that stopped parsing.
  const std::optional<Error>& failure() const { return failure_; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_array_begin(ErrorCode& ec) { return open(JsonNode::Kind::Array, ec); }
  bool on_array_end(size_t, ErrorCode& ec) { return close(ec); }
  bool on_object_begin(ErrorCode& ec) { return open(JsonNode::Kind::Object, ec); }
  bool on_object_end(size_t, ErrorCode& ec) { return close(ec); }

  // A string that comes in parts is gathered in `pieces_`, which keeps its
  // room from string to string, and copied into its node once whole.
  bool on_string_part(json::string_view s, size_t, ErrorCode& ec) {
    if (string_ == nullptr) {
      JsonNode* node = slot(JsonNode::Kind::String, ec);
      if (node == nullptr) return false;
      string_ = &node->text;
    }
    pieces_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t n, ErrorCode& ec) {
    if (string_ == nullptr) {
      JsonNode* node = slot(JsonNode::Kind::String, ec);
      if (node == nullptr) return false;
      node->text.assign(s.data(), s.size());
      string_ = &node->text;
    } else {
      if (!on_string_part(s, n, ec)) return false;
      string_->assign(pieces_);
      pieces_.clear();
    }
    MakeValidUtf8(*string_);
    string_ = nullptr;
    return done(ec);
  }
  bool on_key_part(json::string_view s, size_t, ErrorCode&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, ErrorCode&) {
    key_.append(s.data(), s.size());
    MakeValidUtf8(key_);
    open_.back()->members.emplace_back(std::move(key_), JsonNode{});
    key_.clear();
    return true;
  }

  bool on_number_part(json::string_view, ErrorCode&) { return true; }
  bool on_int64(int64_t, json::string_view, ErrorCode& ec) {
    return scalar(JsonNode::Kind::Number, ec);
  }
  bool on_uint64(uint64_t, json::string_view, ErrorCode& ec) {
    return scalar(JsonNode::Kind::Number, ec);
  }
  bool on_double(double, json::string_view, ErrorCode& ec) {
    return scalar(JsonNode::Kind::Number, ec);
  }
  bool on_bool(bool b, ErrorCode& ec) {
    JsonNode* node = slot(JsonNode::Kind::Bool, ec);
    if (node == nullptr) return false;
    node->boolean = b;
    return done(ec);
  }
  bool on_null(ErrorCode& ec) { return scalar(JsonNode::Kind::Null, ec); }
  bool on_comment_part(json::string_view, ErrorCode&) { return true; }
  bool on_comment(json::string_view, ErrorCode&) { return true; }

 private:
  bool stop(Error error, ErrorCode& ec) {
    failure_ = std::move(error);
    ec = json::error::exception;
    return false;
  }

  // The node that the next value fills, set to `kind`; nullptr when
  // parsing stops.
  JsonNode* slot(JsonNode::Kind kind, ErrorCode& ec) {
    JsonNode* node;
    if (open_.empty()) {
      node = &root_;
      if (sink_ != nullptr && kind != JsonNode::Kind::Array && kind != JsonNode::Kind::Null) {
        JsonNode shown;
        shown.kind = kind;
        stop(Error("json: cannot decode " + std::string(JsonTypeName(shown)) + " into an array"),
             ec);
        return nullptr;
      }
    } else if (sink_ != nullptr && open_.size() == 1) {
      // An element of the streamed array: one node, used again for each,
      // so that its member list keeps its room.
      node = &element_;
      node->boolean = false;
      node->text.clear();
      node->elements.clear();
      node->members.clear();
    } else if (open_.back()->kind == JsonNode::Kind::Array) {
      node = &open_.back()->elements.emplace_back();
    } else {
      node = &open_.back()->members.back().second;
    }
    node->kind = kind;
    return node;
  }

  bool scalar(JsonNode::Kind kind, ErrorCode& ec) { return slot(kind, ec) != nullptr && done(ec); }

  bool open(JsonNode::Kind kind, ErrorCode& ec) {
    JsonNode* node = slot(kind, ec);
    if (node == nullptr) return false;
    open_.push_back(node);
    return true;
  }

  bool close(ErrorCode& ec) {
    open_.pop_back();
    return done(ec);
  }

  // A value is complete: an element of the streamed array goes on.
  bool done(ErrorCode& ec) {
    if (sink_ == nullptr || open_.size() != 1) return true;
    ++count_;
    if (Status status = (*sink_)(std::move(element_)); !status) return stop(status.error(), ec);
    return true;
  }

  const JsonArrayReader::ElementSink* sink_;
  JsonNode root_;
  JsonNode element_;               // the streamed array's element being read
  std::vector<JsonNode*> open_;    // the containers being filled, outermost first
  std::string* string_ = nullptr;  // the string being filled
  std::string pieces_;             // its parts so far
  std::string key_;                // the key being read
  size_t count_ = 0;
  std::optional<Error> failure_;
};

using Parser = json::basic_parser<NodeBuilder>;

// Parses `text` whole (`first`: only its first value) into a node.
Result<JsonNode> ParseOnce(std::string_view text, bool first) {
  Parser parser(Options());
  ErrorCode ec;
  const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::incomplete)
    return Fail(first ? "unexpected EOF" : "unexpected end of JSON input");
  if (ec) return tessaly::unexpected(ParseError(ec, first ? consumed : 0));
  if (!first && consumed != text.size())
    return tessaly::unexpected(ParseError(json::error::extra_data, 0));
  return std::move(parser.handler().root());
}

// Runs `parse` over `text`, and once more over a mended copy when it fails
// and the text has a lone surrogate escape.
template <class Parse>
auto WithSurrogatesMended(std::string_view text, Parse parse) -> decltype(parse(text)) {
  auto result = parse(text);
  if (result) return result;
  std::string mended(text);
  if (!MendLoneSurrogates(mended)) return result;
  return parse(mended);
}

}  // namespace

bool MendLoneSurrogates(std::span<char> text) {
  const std::string_view view(text.data(), text.size());
  bool changed = false;
  for (size_t pos = 0; (pos = view.find("\\u", pos)) != std::string_view::npos;) {
    // The backslash begins an escape unless an odd run of backslashes comes
    // before it.
    size_t before = 0;
    while (before < pos && text[pos - before - 1] == '\\') ++before;
    if (before % 2 == 1) {
      pos += 1;
      continue;
    }
    const int unit = EscapedUnit(text, pos);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = EscapedUnit(text, pos + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        pos += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      std::memcpy(text.data() + pos + 2, "fffd", 4);
      changed = true;
    }
    pos += unit < 0 ? 2 : 6;
  }
  return changed;
}

Result<JsonNode> ParseJson(std::string_view text) {
  if (AllWhiteSpace(text)) return Fail("unexpected end of JSON input");
  return WithSurrogatesMended(text, [](std::string_view t) { return ParseOnce(t, false); });
}

Result<JsonNode> ParseFirstJsonValue(std::string_view text) {
  if (AllWhiteSpace(text)) return Fail("EOF");
  return WithSurrogatesMended(text, [](std::string_view t) { return ParseOnce(t, true); });
}

struct JsonArrayReader::Impl {
  explicit Impl(ElementSink s) : sink(std::move(s)), parser(Options(), &sink) {}

  Status check(const ErrorCode& ec) {
    if (parser.handler().failure()) return tessaly::unexpected(*parser.handler().failure());
    if (ec == json::error::incomplete) return Fail("unexpected end of JSON input");
    if (ec) return tessaly::unexpected(ParseError(ec, offset));
    return {};
  }

  ElementSink sink;
  Parser parser;
  size_t offset = 0;   // bytes written so far
  bool ended = false;  // the value is complete: only white space may follow
};

JsonArrayReader::JsonArrayReader(ElementSink element)
    : impl_(std::make_unique<Impl>(std::move(element))) {}

JsonArrayReader::~JsonArrayReader() = default;

size_t JsonArrayReader::count() const { return impl_->parser.handler().count(); }

Status JsonArrayReader::Write(std::string_view piece) {
  if (impl_->ended) {
    const size_t extra = piece.find_first_not_of(" \t\r\n");
    if (extra == std::string_view::npos) {
      impl_->offset += piece.size();
      return {};
    }
    return tessaly::unexpected(ParseError(json::error::extra_data, impl_->offset + extra));
  }
  ErrorCode ec;
  const size_t consumed = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  // A failure names its place in the whole text, however it was cut.
  impl_->offset += consumed;
  if (Status status = impl_->check(ec); !status) return status;
  if (impl_->parser.done()) {
    impl_->ended = true;
    return Write(piece.substr(consumed));
  }
  return {};
}

Status JsonArrayReader::Finish() {
  if (impl_->ended) return {};
  if (impl_->offset == 0) return Fail("unexpected end of JSON input");
  ErrorCode ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  return impl_->check(ec);
}

Status ParseJsonArray(std::string_view text, const JsonArrayReader::ElementSink& element) {
  auto parse = [&element](std::string_view t) -> Status {
    JsonArrayReader reader(element);
    if (Status written = reader.Write(t); !written) return written;
    return reader.Finish();
  };
  // The sink sees elements as they are read, so the text is read once: a
  // copy with its lone surrogate escapes mended when it has any.
  if (text.find("\\u") == std::string_view::npos) return parse(text);
  std::string mended(text);
  if (!MendLoneSurrogates(mended)) return parse(text);
  return parse(mended);
}

std::string_view JsonTypeName(const JsonNode& value) {
  switch (value.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "boolean";
    case JsonNode::Kind::Number:
      return "number";
    case JsonNode::Kind::String:
      return "string";
    case JsonNode::Kind::Array:
      return "array";
    case JsonNode::Kind::Object:
      return "object";
  }
  return "value";
}

JsonFields& JsonFields::Text(std::string_view key, std::string& target) {
  std::string name(key);
  return Custom(key, [&target, name](JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::String) return tessaly::unexpected(TypeError(name, v, "string"));
    target = std::move(v.text);
    return {};
  });
}

JsonFields& JsonFields::Bool(std::string_view key, bool& target) {
  std::string name(key);
  return Custom(key, [&target, name](JsonNode& v) -> Status {
    if (v.kind != JsonNode::Kind::Bool) return tessaly::unexpected(TypeError(name, v, "boolean"));
    target = v.boolean;
    return {};
  });
}

JsonFields& JsonFields::Custom(std::string_view key, Decoder decode) {
  fields_.push_back({std::string(key), std::move(decode)});
  return *this;
}

const JsonFields::Field* JsonFields::Find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields_) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

Status JsonFields::Decode(JsonNode& value) const {
  if (value.kind == JsonNode::Kind::Null) return {};
  if (value.kind != JsonNode::Kind::Object) {
    return Fail("json: cannot decode " + std::string(JsonTypeName(value)) + " into an object");
  }
  for (auto& [key, member] : value.members) {
    const Field* field = Find(key);
    if (field == nullptr || member.kind == JsonNode::Kind::Null) continue;
    if (auto status = field->decode(member); !status) return status;
  }
  return {};
}

}  // namespace tessaly
