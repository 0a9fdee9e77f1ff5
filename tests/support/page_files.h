// Files of pages made at test time: PDFs drawn with cairo, and images
// written by libvips, with an EXIF orientation when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/page_image.h"

namespace tessaly::testing {

// One PDF page: its size in points, filled with one colour.
struct PdfPage {
  double width = 200, height = 100;
  uint8_t red = 255, green = 255, blue = 255;
};

// Writes a PDF of `pages` to `path`; fails the current test when it cannot.
void WriteTestPdf(const std::string& path, const std::vector<PdfPage>& pages);

// A raster of `width` x `height` RGB pixels, white with the block of
// `blockWidth` x `blockHeight` pixels at its top left in red.
render::Raster MarkedRaster(int width, int height, int blockWidth, int blockHeight);

// The raster as it is stored in a file with EXIF orientation `orientation`
// (1 to 8): the pixels that a viewer turns into `upright`.
render::Raster StoredForOrientation(const render::Raster& upright, int orientation);

// Writes `raster` to `path` in the format its extension names (".jpg",
// ".png", ".tif"), with the EXIF orientation `orientation` when it is not 0;
// fails the current test when it cannot.
void WriteTestImage(const std::string& path, const render::Raster& raster, int orientation = 0);

// Writes a multi-page TIFF of `pages`, which are of one size.
void WriteTestTiff(const std::string& path, const std::vector<render::Raster>& pages);

// The pixel at (x, y): its `bands` values.
std::vector<int> PixelAt(const render::Raster& raster, int x, int y);

// Whether `values` lie within 40 of `want`, which a JPEG's losses keep to.
bool Near(const std::vector<int>& values, const std::vector<int>& want);

inline const std::vector<int> kRed = {255, 0, 0}, kWhite = {255, 255, 255};

}  // namespace tessaly::testing
