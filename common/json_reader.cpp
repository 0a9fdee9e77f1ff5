#include "common/json_reader.h"

#include <boost/json/parser.hpp>

#include "common/text.h"

namespace tessaly {
namespace {

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  return options;
}

bool AllWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Error ParseError(const boost::system::error_code& ec, size_t offset) {
  return Error("invalid JSON at offset " + std::to_string(offset) + ": " + ec.message());
}

Error TypeError(std::string_view key, const boost::json::value& value, std::string_view want) {
  return Error("json: cannot decode " + std::string(JsonTypeName(value)) + " into " +
               std::string(want) + " field \"" + std::string(key) + "\"");
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  if (AllWhiteSpace(text)) return Fail("unexpected end of JSON input");
  boost::json::parser parser({}, Options());
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec == boost::json::error::incomplete) return Fail("unexpected end of JSON input");
  if (ec) return std::unexpected(ParseError(ec, 0));
  return parser.release();
}

Result<boost::json::value> ParseFirstJsonValue(std::string_view text) {
  if (AllWhiteSpace(text)) return Fail("EOF");
  boost::json::parser parser({}, Options());
  boost::system::error_code ec;
  const size_t consumed = parser.write_some(text.data(), text.size(), ec);
  if (ec == boost::json::error::incomplete) {
    return Fail("unexpected EOF");
  }
  if (ec) return std::unexpected(ParseError(ec, consumed));
  return parser.release();
}

std::string_view JsonTypeName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

JsonFields& JsonFields::Text(std::string_view key, std::string& target) {
  std::string name(key);
  return Custom(key, [&target, name](const boost::json::value& v) -> Status {
    if (!v.is_string()) return std::unexpected(TypeError(name, v, "string"));
    target.assign(v.get_string().data(), v.get_string().size());
    return {};
  });
}

JsonFields& JsonFields::Bool(std::string_view key, bool& target) {
  std::string name(key);
  return Custom(key, [&target, name](const boost::json::value& v) -> Status {
    if (!v.is_bool()) return std::unexpected(TypeError(name, v, "boolean"));
    target = v.get_bool();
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

Status JsonFields::Decode(const boost::json::value& value) const {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return Fail("json: cannot decode " + std::string(JsonTypeName(value)) + " into an object");
  }
  for (const auto& member : value.get_object()) {
    const Field* field = Find(std::string_view(member.key().data(), member.key().size()));
    if (field == nullptr || member.value().is_null()) continue;
    if (auto status = field->decode(member.value()); !status) return status;
  }
  return {};
}

}  // namespace tessaly
