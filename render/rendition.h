// A JPEG rendition of a stored file, for browsers that cannot show its own
// format (HEIC/HEIF, TIFF): one page of it, turned upright by its EXIF
// orientation and fitted to a size a screen shows, on libvips
// (render/page_image.h). Safe to call from several threads at once.
#pragma once

#include <string>

#include "common/error.h"

namespace tessaly::render {

// The long side, in pixels, that a rendition is fitted to (never enlarged).
inline constexpr int kRenditionLongSide = 2560;
inline constexpr int kRenditionQuality = 85;

struct Rendition {
  std::string jpeg;
  int pages = 1;  // how many pages the file holds (page_image.h's PageCount)
};

// Page `page` (from 0) of the file at `path` as JPEG, with the file's page
// count. Fails with "the file holds <n> pages" for a page it does not hold
// (Error::sysErrno ERANGE, so that a caller can tell it from an unreadable
// file), and as PageCount and RenderPage do for a file libvips cannot read.
Result<Rendition> JpegRendition(const std::string& path, int page);

}  // namespace tessaly::render
