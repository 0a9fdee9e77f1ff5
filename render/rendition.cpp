/*
 * Three steps in a row, each needing the one before: the page count bounds `page`, the rendered
 * raster feeds the encoder, and the first failure ends the call.
 */
#include "render/rendition.h"

#include <cerrno>

#include "render/page_image.h"

namespace tessaly::render {

Result<Rendition> JpegRendition(const std::string& path, int page) {
  Result<int> pages = PageCount(path);
  if (!pages) return tessaly::unexpected(std::move(pages.error()));
  // Pages count from 0, so a 3-page file takes 0 to 2.
  if (page < 0 || page >= *pages) {
    return tessaly::unexpected(Error(
        "the file holds " + std::to_string(*pages) + (*pages == 1 ? " page" : " pages"), ERANGE));
  }
  // Drawn for a screen: a PDF page at 144 dpi, then fitted.
  Result<Raster> raster = RenderPage(path, page, {.dpi = 144, .maxLongSide = kRenditionLongSide});
  if (!raster) return tessaly::unexpected(std::move(raster.error()));
  Result<std::string> jpeg = EncodeJpeg(*raster, kRenditionQuality);
  if (!jpeg) return tessaly::unexpected(std::move(jpeg.error()));
  return Rendition{std::move(*jpeg), *pages};
}

}  // namespace tessaly::render
