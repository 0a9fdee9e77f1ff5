// A page as an image: the pages of a PDF or an image file rendered to
// pixels, turned upright, and encoded as JPEG or PNG, on libvips. Memory is
// bounded by one page at a time (libvips's operation cache is off). Every
// function may be called from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessaly::render {

// Starts libvips once for the process (thread-safe, idempotent), with its
// operation cache off and its own thread pool small (concurrency 1: the
// callers' threads are the parallelism). Called by every function below; a
// failure is returned by each of them.
Status Start();

// A page's pixels: 8-bit, row-major, `bands` channels (1 gray, 3 RGB).
struct Raster {
  int width = 0, height = 0, bands = 0;
  std::vector<uint8_t> pixels;
};

// How large a page is rendered: at `dpi` (PDF pages; images keep their own
// size), then, when `maxLongSide` is not 0, scaled down (never up) so that
// its long side is at most that many pixels. `gray` gives 1 band.
struct RenderSize {
  int dpi = 72;
  int maxLongSide = 0;
  bool gray = false;
};

// How many pages the file at `path` holds: a PDF's or a multi-page TIFF's
// pages, 1 for other images. Fails with "cannot read <path>: <libvips's
// reason>" for a file libvips cannot read.
Result<int> PageCount(const std::string& path);

// Page `page` (from 0) of the file at `path`, rendered and turned upright
// (images by their EXIF orientation), transparency flattened onto white.
// Fails with "cannot render <path> page <n>: <libvips's reason>" for a file
// it cannot read or a page it does not hold.
Result<Raster> RenderPage(const std::string& path, int page, const RenderSize& size);

// The raster encoded: JPEG (quality 1–100) or PNG, without metadata. Fails
// for a raster whose pixels do not match its size.
Result<std::string> EncodeJpeg(const Raster& raster, int quality = 85);
Result<std::string> EncodePng(const Raster& raster);

}  // namespace tessaly::render
