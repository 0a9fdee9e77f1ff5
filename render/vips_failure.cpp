/*
 * Trims a libvips failure's text and joins its lines into one.
 */
#include "render/vips_failure.h"

namespace tessaly::render {

std::string VipsFailureText(const vips::VError& e) {
  // `e` keeps its own copy, so this loses nothing.
  vips_error_clear();
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace tessaly::render
