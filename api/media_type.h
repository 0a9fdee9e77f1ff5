// Content-Type and Content-Disposition values: a type and its parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::api {

struct MediaType {
  std::string type;                           // lower-cased
  std::map<std::string, std::string> params;  // names lower-cased
};

// Parses a Content-Type or Content-Disposition value: a type ("form-data",
// "multipart/form-data") and ";"-separated name=value parameters, with RFC
// 2231 extended values and continuations ("filename*=UTF-8''a%20b.pdf",
// "filename*0=..."). nullopt when it is malformed or repeats a parameter with
// another value.
std::optional<MediaType> ParseMediaType(std::string_view v);

// `s` without the white space (space, tab, CR, LF, VT, FF) around it.
std::string_view TrimSpace(std::string_view s);

}  // namespace tessaly::api
