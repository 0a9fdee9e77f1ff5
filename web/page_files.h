// The page's files, compiled into the program by the build (web/embed.cmake
// writes their bytes into a generated source file): web/index.html, served
// at "/", and its scripts web/*.js, served below "/app/".
#pragma once

#include <span>
#include <string_view>

namespace tessaly::web {

struct PageFile {
  std::string_view name;  // the file name, "list.js"
  std::string_view bytes;
};

extern const std::string_view kIndexHtml;
// Sorted by name.
extern const std::span<const PageFile> kScripts;

}  // namespace tessaly::web
