/*
 * Turns pages of PDF and image files into 8-bit rasters through libvips, and rasters into JPEG or
 * PNG data. RenderPage chooses a loader by the file's content, normalizes the colours, corrects
 * the size and copies the pixels out. libvips works lazily: loading mostly builds a pipeline, and
 * decoding errors may appear only when the pixels are written out, so those calls must stay inside
 * the try blocks too. The public functions that use libvips go through Start first and turn its
 * exceptions into error results.
 */
#include "render/page_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vips/vips8>

#include "render/vips_failure.h"

// GLib, under libvips, locks with futexes of its own that ThreadSanitizer
// does not see: whatever libvips's worker thread hands over to its caller
// (pixels, poppler's pages) would look like a race to it. What libraries
// that are not built for it touch is not tracked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace tessaly::render {
namespace {

using vips::VImage;
using vips::VSource;

bool IsPdf(const VSource& source) {
  // The loader's type name, such as "VipsForeignLoadPdfSource".
  const char* loader = vips_foreign_find_load_source(source.get_source());
  // Null means that no loader knows the file. It then counts as an image, and LoadImagePage's
  // first load throws the error.
  return loader != nullptr && std::string_view(loader).starts_with("VipsForeignLoadPdf");
}

int PagesOf(const VImage& image) {
  // Loaders set "n-pages" only for formats that can hold several pages; without the field the file
  // counts as one page.
  return image.get_typeof("n-pages") != 0 ? std::max(1, image.get_int("n-pages")) : 1;
}

// A PDF page at `size.dpi`, scaled as it is drawn so that its long side fits.
VImage LoadPdfPage(const std::string& path, int page, const RenderSize& size) {
  // A function, not a value: libvips frees the options passed to a call, so each load needs a new
  // set.
  auto options = [&] { return VImage::option()->set("page", page)->set("dpi", size.dpi); };
  // This load serves to learn the page's size at the wanted resolution; no pixels are drawn until
  // they are asked for.
  VImage image = VImage::new_from_source(VSource::new_from_file(path.c_str()), "", options());
  const int longSide = std::max(image.width(), image.height());
  if (size.maxLongSide > 0 && longSide > size.maxLongSide) {
    // A long side of 2000 with a limit of 500 gives 0.25, and the page is then drawn at that size
    // directly instead of being drawn large and shrunk.
    const double scale = static_cast<double>(size.maxLongSide) / longSide;
    image = VImage::new_from_source(VSource::new_from_file(path.c_str()), "",
                                    options()->set("scale", scale));
  }
  return image;
}

// An image's page turned upright; when it must fit a long side, shrunk as it
// is decoded, so that a large photo is never held at its full size.
VImage LoadImagePage(const std::string& path, int page, const RenderSize& size) {
  VSource source = VSource::new_from_file(path.c_str());
  const int pages = PagesOf(
      VImage::new_from_source(source, "", VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)));
  // Pages count from 0, so page 3 of a three-page file is refused. RenderPage catches the
  // exception and adds the path and the page.
  if (page < 0 || page >= pages) {
    throw vips::VError("the file holds " + std::to_string(pages) + " page" +
                       (pages == 1 ? "" : "s"));
  }
  // Page 0 is the default and is left out, because loaders of single-page formats have no "page"
  // option and would reject it.
  const std::string loaderOptions = page > 0 ? "page=" + std::to_string(page) : "";
  if (size.maxLongSide > 0) {
    // Width and height get the same limit, so the picture fits a square: 4000x3000 with a limit of
    // 1000 becomes 1000x750. VIPS_SIZE_DOWN keeps smaller pictures as they are. The thumbnail call
    // turns the picture upright by itself; the full-size path below needs autorot for that.
    return VImage::thumbnail_source(VSource::new_from_file(path.c_str()), size.maxLongSide,
                                    VImage::option()
                                        ->set("height", size.maxLongSide)
                                        ->set("size", VIPS_SIZE_DOWN)
                                        ->set("option_string", loaderOptions.c_str()));
  }
  return VImage::new_from_source(VSource::new_from_file(path.c_str()), loaderOptions.c_str())
      .autorot();
}

// 8-bit gray or sRGB, transparency on white.
VImage Normalize(VImage image, bool gray) {
  // The colour space comes first: the background of 255 below is white only on the 8-bit scale,
  // and its single value serves for gray and sRGB alike.
  image = image.colourspace(gray ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  if (image.has_alpha()) {
    image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const int bands = gray ? 1 : 3;
  if (image.bands() > bands) image = image.extract_band(0, VImage::option()->set("n", bands));
  return image;
}

Result<Raster> ToRaster(const VImage& image) {
  size_t bytes = 0;
  // Here the pipeline runs and the pixels are computed. The buffer belongs to the caller and must
  // be released with g_free.
  void* memory = image.write_to_memory(&bytes);
  Raster raster{image.width(), image.height(), image.bands(), {}};
  const auto* begin = static_cast<const uint8_t*>(memory);
  raster.pixels.assign(begin, begin + bytes);
  g_free(memory);
  // The cast makes the whole product a size_t, so a large picture does not overflow int. A 200x100
  // picture with 3 bands must give 60000 bytes.
  if (bytes != static_cast<size_t>(raster.width) * raster.height * raster.bands) {
    return Fail("unexpected pixel data");
  }
  return raster;
}

// Encode hands the pixels to libvips by pointer, so dimensions that do not match the buffer must
// be caught before.
Status CheckRaster(const Raster& raster) {
  if (raster.width <= 0 || raster.height <= 0 || (raster.bands != 1 && raster.bands != 3) ||
      raster.pixels.size() != static_cast<size_t>(raster.width) * raster.height * raster.bands) {
    return Fail("invalid raster " + std::to_string(raster.width) + "x" +
                std::to_string(raster.height) + "x" + std::to_string(raster.bands) + " with " +
                std::to_string(raster.pixels.size()) + " bytes");
  }
  return {};
}

// Takes ownership of `options`: write_to_buffer frees them, so the returns ahead of it must delete
// them.
Result<std::string> Encode(const Raster& raster, const char* suffix, vips::VOption* options) {
  if (Status started = Start(); !started) {
    delete options;
    return tessaly::unexpected(started.error());
  }
  if (Status valid = CheckRaster(raster); !valid) {
    delete options;
    return Fail("cannot encode an image", valid.error());
  }
  try {
    // libvips reads the raster's memory in place without copying it, so `raster` must outlive
    // `image`.
    VImage image =
        VImage::new_from_memory(const_cast<uint8_t*>(raster.pixels.data()), raster.pixels.size(),
                                raster.width, raster.height, raster.bands, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t bytes = 0;
    image.write_to_buffer(suffix, &buffer, &bytes, options->set("strip", true));
    std::string encoded(static_cast<const char*>(buffer), bytes);
    g_free(buffer);
    return encoded;
  } catch (const vips::VError& e) {
    return Fail("cannot encode an image: " + VipsFailureText(e));
  }
}

}  // namespace

Status Start() {
  // libvips is started once, whichever thread comes first, and the others wait for it. A failure
  // is kept and given to every later caller; there is no second try.
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    if (VIPS_INIT("tessaly") != 0) {
      failure = Error("cannot start libvips: " + std::string(vips_error_buffer()));
      vips_error_clear();
      return;
    }
    // Without the operation cache, results are not held in memory between calls, and a file
    // replaced under the same path is read anew.
    vips_cache_set_max(0);
    vips_concurrency_set(1);
  });
  if (failure) return tessaly::unexpected(*failure);
  return {};
}

Result<int> PageCount(const std::string& path) {
  if (Status started = Start(); !started) return tessaly::unexpected(started.error());
  try {
    return PagesOf(
        VImage::new_from_source(VSource::new_from_file(path.c_str()), "",
                                VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)));
  } catch (const vips::VError& e) {
    return Fail("cannot read " + path + ": " + VipsFailureText(e));
  }
}

Result<Raster> RenderPage(const std::string& path, int page, const RenderSize& size) {
  if (Status started = Start(); !started) return tessaly::unexpected(started.error());
  try {
    // Serves only to recognize the format; the loaders open the file again from its path.
    VSource source = VSource::new_from_file(path.c_str());
    VImage image = IsPdf(source) ? LoadPdfPage(path, page, size) : LoadImagePage(path, page, size);
    image = Normalize(image, size.gray);
    // Drawing at a scale may round a side one pixel over the limit.
    const int longSide = std::max(image.width(), image.height());
    if (size.maxLongSide > 0 && longSide > size.maxLongSide) {
      image = image.resize(static_cast<double>(size.maxLongSide) / longSide);
    }
    return ToRaster(image);
  } catch (const vips::VError& e) {
    return Fail("cannot render " + path + " page " + std::to_string(page) + ": " +
                VipsFailureText(e));
  }
}

Result<std::string> EncodeJpeg(const Raster& raster, int quality) {
  // Checked before the options are allocated, so this return has nothing to free.
  if (quality < 1 || quality > 100) return Fail("invalid JPEG quality " + std::to_string(quality));
  return Encode(raster, ".jpg", VImage::option()->set("Q", quality));
}

Result<std::string> EncodePng(const Raster& raster) {
  return Encode(raster, ".png", VImage::option());
}

}  // namespace tessaly::render
