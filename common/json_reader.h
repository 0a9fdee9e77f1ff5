// Reading JSON the way the service reads every JSON text it is given.
//
// Parsing accepts invalid UTF-8 inside strings (the bytes are kept as they
// are). Decoding an object into fields matches each member's key to a field
// exactly or, failing that, without regard to case; a member whose value is
// null sets nothing; a member of the wrong JSON type fails the whole decode;
// unknown members are ignored. Members are applied in order, so when several
// keys match one field the last one that is not null counts.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly {

// Parses `text` as exactly one JSON value, with only white space around it.
Result<boost::json::value> ParseJson(std::string_view text);

// Parses the first JSON value in `text`; whatever follows it is not read.
// An empty or all-white-space text fails with "EOF", a text that breaks off
// inside the value with "unexpected EOF".
Result<boost::json::value> ParseFirstJsonValue(std::string_view text);

// The JSON type's name as used in decode errors: "string", "number", ...
std::string_view JsonTypeName(const boost::json::value& value);

// A set of named fields that one JSON object is decoded into. The bound
// targets must outlive the JsonFields.
class JsonFields {
 public:
  using Decoder = std::function<Status(const boost::json::value&)>;

  JsonFields& Text(std::string_view key, std::string& target);
  JsonFields& Bool(std::string_view key, bool& target);
  // A field with its own decoder, called for each non-null matching member.
  JsonFields& Custom(std::string_view key, Decoder decode);

  // Decodes `value` into the fields. A null `value` sets nothing and
  // succeeds; anything else but an object fails.
  Status Decode(const boost::json::value& value) const;

 private:
  struct Field {
    std::string key;
    Decoder decode;
  };
  const Field* Find(std::string_view key) const;

  std::vector<Field> fields_;
};

}  // namespace tessaly
