/*
 * Builds small byte strings with the opening and closing marks of PDF, PNG and JPEG files around a
 * given text.
 */
#include "tests/support/scans.h"

namespace tessaly::testing {

std::string PdfWith(std::string_view text) {
  return "%PDF-1.4\n" + std::string(text) + "\n%%EOF\n";
}

std::string PngWith(std::string_view text) {
  // The length 12 is given because the tail begins with zero bytes, where a plain literal would
  // end.
  return std::string("\x89PNG\r\n\x1a\n") + std::string(text) +
         std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

std::string JpegWith(std::string_view text) { return "\xFF\xD8" + std::string(text) + "\xFF\xD9"; }

}  // namespace tessaly::testing
