// The text of a whole document for the built-in analysis: a PDF's own text
// layer (poppler's C++ interface), else its pages rendered at 300 dpi
// (render/page_image.h) and read by Tesseract, one page at a time; an image
// (PNG, JPEG, HEIC/HEIF, WebP, each page of a TIFF) read by Tesseract.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::processor::builtin {

struct TextSettings {
  std::string languages = "eng+deu+fra";  // Tesseract's, joined by '+'
  int maxPages = 50;                      // the pages of a PDF or TIFF that are read
  int dpi = 300;                          // for PDF pages read by Tesseract
};

// The text of the file at `path` of the media type `mimeType` (application/pdf,
// image/png, image/jpeg, image/tiff, ...), its pages in order, separated by a
// form feed line: for each of the first maxPages pages of a PDF, its text
// layer when that holds text, else what Tesseract reads on it; for each of
// the first maxPages pages of a TIFF, what Tesseract reads (a page or photo larger
// than 4,200 pixels on its long side scaled down to that). Empty for blank
// pages.
// Fails, as a failure that does not pass, with "cannot read <path> as a PDF"
// or render's reason for a file that is no readable PDF or image.
// Safe to call from several threads at once: each call reads its pages on
// the calling thread, one at a time, each page drawn and read in a turn of
// its own (render/page_image.h, page_reader.h), so that no more pages are
// drawn and read at once in the process than PagesReadAtOnce().
Result<std::string> ReadDocumentText(const std::string& path, std::string_view mimeType,
                                     const TextSettings& settings);

}  // namespace tessaly::processor::builtin
