/*
 * Makes PDFs and images with known pixels and reads single pixels back for comparison. A raster is
 * one packed byte vector, row by row with no padding, so (y * width + x) * bands finds a pixel in
 * every function here. PDFs go through cairo alone; images go through libvips, which picks the
 * format from the path's extension. The writers report through gtest's fatal checks, which end
 * only the writer itself: the calling test runs on.
 */
#include "tests/support/page_files.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <vips/vips8>

namespace tessaly::testing {

void WriteTestPdf(const std::string& path, const std::vector<PdfPage>& pages) {
  ASSERT_FALSE(pages.empty());
  cairo_surface_t* surface =
      cairo_pdf_surface_create(path.c_str(), pages.front().width, pages.front().height);
  cairo_t* cr = cairo_create(surface);
  for (const PdfPage& page : pages) {
    // The size must be set before anything is drawn on the page it is meant for.
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, page.red / 255.0, page.green / 255.0, page.blue / 255.0);
    cairo_paint(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the status is read after it to catch write
  // errors, and before the surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  ASSERT_EQ(status, CAIRO_STATUS_SUCCESS) << cairo_status_to_string(status);
}

render::Raster MarkedRaster(int width, int height, int blockWidth, int blockHeight) {
  render::Raster raster{width, height, 3, std::vector<uint8_t>(size_t(width) * height * 3, 255)};
  for (int y = 0; y < blockHeight; ++y) {
    for (int x = 0; x < blockWidth; ++x) {
      // The block must fit inside the raster, since nothing clips it.
      uint8_t* pixel = &raster.pixels[(size_t(y) * width + x) * 3];
      pixel[1] = pixel[2] = 0;
    }
  }
  return raster;
}

render::Raster StoredForOrientation(const render::Raster& upright, int orientation) {
  const int w = upright.width, h = upright.height;
  // Orientations 5 to 8 swap the sides: 200 x 100 upright is stored as 100 x 200.
  const bool turned = orientation >= 5;
  render::Raster stored{turned ? h : w, turned ? w : h, upright.bands,
                        std::vector<uint8_t>(upright.pixels.size())};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Where the pixel shown at (x, y) lies in the stored image.
      int sx = x, sy = y;
      // With orientation 6 and 200 x 100 upright, the top left pixel (0, 0) comes from (0, 199),
      // the stored image's bottom left.
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = w - 1 - x;
          break;
        case 7:
          sx = h - 1 - y, sy = w - 1 - x;
          break;
        case 8:
          sx = h - 1 - y, sy = x;
          break;
        default:
          break;
      }
      for (int b = 0; b < upright.bands; ++b) {
        stored.pixels[(size_t(sy) * stored.width + sx) * stored.bands + b] =
            upright.pixels[(size_t(y) * w + x) * upright.bands + b];
      }
    }
  }
  return stored;
}

void WriteTestImage(const std::string& path, const render::Raster& raster, int orientation) {
  ASSERT_TRUE(render::Start());
  try {
    // libvips reads the pixels in place, so `raster` must live until the file is written.
    vips::VImage image = vips::VImage::new_from_memory(
        const_cast<uint8_t*>(raster.pixels.data()), raster.pixels.size(), raster.width,
        raster.height, raster.bands, VIPS_FORMAT_UCHAR);
    // A copy of its own, so that the field is set on it alone.
    image = image.copy();
    if (orientation != 0) image.set(VIPS_META_ORIENTATION, orientation);
    image.write_to_file(path.c_str());
  } catch (const vips::VError& e) {
    FAIL() << "cannot write " << path << ": " << e.what();
  }
}

void WriteTestTiff(const std::string& path, const std::vector<render::Raster>& pages) {
  ASSERT_FALSE(pages.empty());
  // The pages are joined into one tall strip, which the page height below cuts up again: three
  // pages of 50 rows make 150 rows and three TIFF pages.
  render::Raster stacked{pages.front().width, 0, pages.front().bands, {}};
  for (const render::Raster& page : pages) {
    stacked.height += page.height;
    stacked.pixels.insert(stacked.pixels.end(), page.pixels.begin(), page.pixels.end());
  }
  ASSERT_TRUE(render::Start());
  try {
    vips::VImage image =
        vips::VImage::new_from_memory(stacked.pixels.data(), stacked.pixels.size(), stacked.width,
                                      stacked.height, stacked.bands, VIPS_FORMAT_UCHAR)
            .copy();
    image.set(VIPS_META_PAGE_HEIGHT, pages.front().height);
    image.write_to_file(path.c_str());
  } catch (const vips::VError& e) {
    FAIL() << "cannot write " << path << ": " << e.what();
  }
}

std::vector<int> PixelAt(const render::Raster& raster, int x, int y) {
  std::vector<int> values;
  for (int b = 0; b < raster.bands; ++b) {
    values.push_back(raster.pixels[(size_t(y) * raster.width + x) * raster.bands + b]);
  }
  return values;
}

bool Near(const std::vector<int>& values, const std::vector<int>& want) {
  if (values.size() != want.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    // Both ends count: 215 is near 255, 214 is not.
    if (values[i] < want[i] - 40 || values[i] > want[i] + 40) return false;
  }
  return true;
}

}  // namespace tessaly::testing
