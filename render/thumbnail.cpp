#include "render/thumbnail.h"

#include <vips/vips8>

#include "render/page_image.h"
#include "render/vips_failure.h"

namespace tessaly::render {
namespace {

using vips::VImage;

// The blob's bytes, which it then gives up.
std::string Take(VipsBlob* blob) {
  size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// 8-bit sRGB without transparency, as every picture is encoded.
VImage Opaque(VImage image) {
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.has_alpha()) {
    image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  return image;
}

}  // namespace

Result<std::string> PagePicture(const std::string& path, int page, const PictureSize& size) {
  if (Status started = Start(); !started) return tessaly::unexpected(started.error());
  const std::string what = "cannot make a picture of " + path + " page " + std::to_string(page);
  if (page < 0 || size.width <= 0 || size.height <= 0 || size.quality < 1 || size.quality > 100) {
    return Fail(what + ": invalid page or size");
  }
  try {
    // The loader's own options name the page; a file of one page takes none.
    // The file is opened as a source, so that a name with brackets is read
    // as a name, not as options.
    const std::string loaderOptions = page > 0 ? "page=" + std::to_string(page) : "";
    // The source first: its failure (a missing file) must not leave the
    // options made for the call behind.
    vips::VSource source = vips::VSource::new_from_file(path.c_str());
    VImage image = VImage::thumbnail_source(source, size.width,
                                            VImage::option()
                                                ->set("height", size.height)
                                                ->set("size", VIPS_SIZE_DOWN)
                                                ->set("option_string", loaderOptions.c_str()));
    return Take(Opaque(image).webpsave_buffer(
        VImage::option()->set("Q", size.quality)->set("strip", true)));
  } catch (const vips::VError& e) {
    return Fail(what + ": " + VipsFailureText(e));
  }
}

Result<std::string> WebpToJpeg(std::string_view webp, int quality) {
  if (Status started = Start(); !started) return tessaly::unexpected(started.error());
  if (quality < 1 || quality > 100) return Fail("invalid JPEG quality " + std::to_string(quality));
  try {
    VImage image = VImage::new_from_buffer(webp.data(), webp.size(), "",
                                           VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    return Take(
        Opaque(image).jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true)));
  } catch (const vips::VError& e) {
    return Fail("cannot turn a picture into JPEG: " + VipsFailureText(e));
  }
}

}  // namespace tessaly::render
