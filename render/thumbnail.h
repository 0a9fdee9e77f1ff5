// Small pictures of a document's pages, for the list and the document view:
// a page of any file libvips loads (PDFs, and images of every format it
// reads), fitted into a box, turned upright by its EXIF orientation,
// flattened onto white in sRGB and encoded as WebP without metadata; and
// such a picture again as JPEG, for clients that cannot show WebP. The page
// is shrunk as it is decoded (a PDF drawn at the scale that fits, a JPEG
// decoded at a fraction of its size), so a large photo is never held whole.
// Every function may be called from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::render {

// The box a picture is fitted into, never scaled up, and its WebP quality
// (1–100).
struct PictureSize {
  int width = 0, height = 0;
  int quality = 75;
};

// A document's thumbnail in the list and the grid, and a page in the
// document view.
inline constexpr PictureSize kThumbnailSize{.width = 240, .height = 320, .quality = 70};
inline constexpr PictureSize kPreviewSize{.width = 1000, .height = 1400, .quality = 80};

// Page `page` (from 0) of the file at `path` as WebP within `size`. Fails
// with "cannot make a picture of <path> page <n>: <libvips's reason>" for a
// file libvips cannot read or a page it does not hold.
Result<std::string> PagePicture(const std::string& path, int page, const PictureSize& size);

// The picture `webp` (WebP, or any image libvips reads) as JPEG of `quality`
// (1–100). Fails with "cannot turn a picture into JPEG: <reason>" for bytes
// that are no picture.
Result<std::string> WebpToJpeg(std::string_view webp, int quality = 80);

}  // namespace tessaly::render
