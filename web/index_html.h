// The page served at "/": web/index.html, compiled into the program by the
// build (web/embed.cmake writes its bytes into a generated source file).
#pragma once

#include <string_view>

namespace tessaly::web {

extern const std::string_view kIndexHtml;

}  // namespace tessaly::web
