// Pages rendered: a PDF's pages in order at their sizes, photos turned
// upright by each EXIF orientation, the long side limit, and the encoders.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "render/page_image.h"
#include "tests/support/page_files.h"
#include "tests/support/temp_dir.h"

namespace tessaly::render {
namespace {

using testing::kRed;
using testing::kWhite;
using testing::Near;
using testing::PdfPage;
using testing::PixelAt;
using testing::TempDir;

// Writes small PDFs and images into a temporary directory, renders them through RenderPage and
// compares each raster's size, band count and sampled pixels with worked-out values. The helpers
// draw solid pages or one red block on white, so a few pixels are enough to tell which page came
// out and which way up. Failures are checked by their message text, which names the file and the
// zero-based page. Encoder output is checked by its leading bytes, and for PNG also by rendering
// it again.
TEST(RenderTest, PdfPagesInOrderAtTheirSizes) {
  TempDir dir;
  const std::string pdf = dir / "three.pdf";
  // Each entry is a width and height followed by a red, green and blue value. Sizes and colours
  // all differ, so a page returned out of order fails on both.
  testing::WriteTestPdf(pdf, {{200, 100, 255, 0, 0}, {100, 300, 0, 255, 0}, {400, 400, 0, 0, 255}});
  ASSERT_EQ(PageCount(pdf).value_or(0), 3);

  // An empty RenderSize gives one pixel per PDF point, the same as 72 dpi. Page 1 at 144 dpi would
  // be 200 x 600, and the limit of 150 shrinks it to 50 x 150. Page 2 at 600 dpi would be about
  // 3333 a side and is held to 2048.
  struct Case {
    int page;
    RenderSize size;
    int width, height, bands;
    std::vector<int> colour;
  } cases[] = {
      {0, {}, 200, 100, 3, {255, 0, 0}},
      {1, {}, 100, 300, 3, {0, 255, 0}},
      {2, {}, 400, 400, 3, {0, 0, 255}},
      {0, {.dpi = 144}, 400, 200, 3, {255, 0, 0}},
      {1, {.dpi = 144, .maxLongSide = 150}, 50, 150, 3, {0, 255, 0}},
      {2, {.dpi = 72, .maxLongSide = 1000}, 400, 400, 3, {0, 0, 255}},  // never up
      {2, {.dpi = 600, .maxLongSide = 2048}, 2048, 2048, 3, {0, 0, 255}},
      {0, {.dpi = 72, .gray = true}, 200, 100, 1, {127}},  // red's luminance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " at " + std::to_string(c.size.dpi) +
                 " dpi, long side " + std::to_string(c.size.maxLongSide));
    Result<Raster> page = RenderPage(pdf, c.page, c.size);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->width, c.width);
    EXPECT_EQ(page->height, c.height);
    ASSERT_EQ(page->bands, c.bands);
    // One byte per sample with no padding between rows. The size_t cast comes first so that the
    // whole product is computed in that type.
    EXPECT_EQ(page->pixels.size(), size_t(c.width) * c.height * c.bands);
    EXPECT_TRUE(Near(PixelAt(*page, page->width / 2, page->height / 2), c.colour))
        << ::testing::PrintToString(PixelAt(*page, page->width / 2, page->height / 2));
  }

  // Pages count from 0, so 3 is the first index past the end of this three-page file.
  Result<Raster> beyond = RenderPage(pdf, 3, {});
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().text().starts_with("cannot render " + pdf + " page 3: "))
      << beyond.error().text();
}

// A photo stored turned, with the orientation that says how to show it,
// comes out upright: 60 x 40 with its red block at the top left.
TEST(RenderTest, PhotosTurnedUprightByTheirOrientation) {
  TempDir dir;
  const Raster upright = testing::MarkedRaster(60, 40, 20, 10);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // 0 sets no limit, while 30 halves the 60 x 40 photo to 30 x 20, so turning is checked
    // together with shrinking.
    for (const int maxLongSide : {0, 30}) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + ", long side " +
                   std::to_string(maxLongSide));
      const std::string jpeg = dir / ("photo" + std::to_string(orientation) + ".jpg");
      testing::WriteTestImage(jpeg, testing::StoredForOrientation(upright, orientation),
                              orientation);
      ASSERT_EQ(PageCount(jpeg).value_or(0), 1);
      Result<Raster> page = RenderPage(jpeg, 0, {.maxLongSide = maxLongSide});
      ASSERT_TRUE(page) << page.error().text();
      const int scale = maxLongSide == 0 ? 1 : 2;
      ASSERT_EQ(page->width, 60 / scale);
      ASSERT_EQ(page->height, 40 / scale);
      // The red block spans x 0 to 19 and y 0 to 9. The point (16, 6) lies inside it but would
      // fall outside if the axes were swapped, and the three white points lie where a mirrored or
      // half-turned photo would have its red.
      EXPECT_TRUE(Near(PixelAt(*page, 4 / scale, 4 / scale), kRed));
      EXPECT_TRUE(Near(PixelAt(*page, 16 / scale, 6 / scale), kRed));
      EXPECT_TRUE(Near(PixelAt(*page, 50 / scale, 4 / scale), kWhite));
      EXPECT_TRUE(Near(PixelAt(*page, 4 / scale, 30 / scale), kWhite));
      EXPECT_TRUE(Near(PixelAt(*page, 50 / scale, 30 / scale), kWhite));
    }
  }
}

TEST(RenderTest, MultiPageTiffAndUnreadableFiles) {
  TempDir dir;
  const std::string png = dir / "one.png";
  testing::WriteTestImage(png, testing::MarkedRaster(8, 6, 4, 3));
  EXPECT_EQ(PageCount(png).value_or(0), 1);
  Result<Raster> second = RenderPage(png, 1, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "cannot render " + png + " page 1: the file holds 1 page");

  const std::string text = dir / "notes.pdf";
  testing::WriteTestFile(text, "not a document at all");
  Result<int> count = PageCount(text);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().text().starts_with("cannot read " + text + ": "));
  Result<Raster> page = RenderPage(text, 0, {});
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().text().starts_with("cannot render " + text + " page 0: "))
      << page.error().text();
  const std::string tiff = dir / "two.tif";
  // The first page's block fills all of 8 x 6 and the second's is empty, so the centre pixel is
  // red on page 0 and white on page 1.
  testing::WriteTestTiff(tiff,
                         {testing::MarkedRaster(8, 6, 8, 6), testing::MarkedRaster(8, 6, 0, 0)});
  EXPECT_EQ(PageCount(tiff).value_or(0), 2);
  for (const int index : {0, 1}) {
    Result<Raster> tiffPage = RenderPage(tiff, index, {});
    ASSERT_TRUE(tiffPage) << tiffPage.error().text();
    EXPECT_EQ(tiffPage->height, 6);
    EXPECT_EQ(PixelAt(*tiffPage, 4, 3), index == 0 ? kRed : kWhite);
  }

  // A name that reads like libvips's load options is still the file's name.
  const std::string bracketed = dir / "scan[page=1].png";
  // The copied PNG holds a single page, so a page=1 taken from the name would ask for one that
  // does not exist.
  testing::WriteTestFile(bracketed, testing::ReadTestFile(png));
  EXPECT_TRUE(RenderPage(bracketed, 0, {}));
}

TEST(RenderTest, RendersOnSeveralThreadsAtOnce) {
  TempDir dir;
  const std::string pdf = dir / "pages.pdf";
  testing::WriteTestPdf(pdf, {{100, 50, 255, 0, 0}, {50, 100, 0, 0, 255}});
  std::vector<std::thread> threads;
  std::atomic<int> rendered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Threads with odd and even t start on different pages and swap on every step. At 96 dpi a
        // width of 100 points becomes 133 pixels and 50 becomes 67.
        Result<Raster> page = RenderPage(pdf, (t + i) % 2, {.dpi = 96});
        if (page && page->width == ((t + i) % 2 == 0 ? 133 : 67) && EncodeJpeg(*page)) ++rendered;
      }
    });
  }
  // The threads hold references to this test's locals, so they must end before those go away and
  // before the count of 4 x 5 renders is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rendered, 20);
}

TEST(RenderTest, EncodedImagesReadBack) {
  TempDir dir;
  const Raster raster = testing::MarkedRaster(30, 20, 10, 10);
  Result<std::string> jpeg = EncodeJpeg(raster, 90);
  Result<std::string> png = EncodePng(raster);
  ASSERT_TRUE(jpeg && png);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1A\n"));
  testing::WriteTestFile(dir / "back.png", *png);
  Result<Raster> back = RenderPage(dir / "back.png", 0, {});
  ASSERT_TRUE(back);
  // PNG is lossless, so the pixels must match exactly; JPEG is not, so it gets no such comparison.
  EXPECT_EQ(back->pixels, raster.pixels);

  Raster gray{4, 2, 1, std::vector<uint8_t>(8, 128)};
  EXPECT_TRUE(EncodeJpeg(gray));
  // 4 x 2 with 3 bands needs 24 bytes and only 8 are given, so the encoder has to compare the
  // buffer with the dimensions.
  Raster wrong{4, 2, 3, std::vector<uint8_t>(8)};
  Result<std::string> refused = EncodePng(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot encode an image: invalid raster 4x2x3 with 8 bytes");
  EXPECT_FALSE(EncodeJpeg(raster, 0));
}

}  // namespace
}  // namespace tessaly::render
