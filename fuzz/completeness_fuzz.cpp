// The judgement of whether a file is whole, on any bytes as a file of each
// media type. Properties:
// - it reads only within the file, and fails only when a read does;
// - a whole WebP file that does not end in padding is not whole without its
//   last byte;
// - a TIFF's structure lies within the file, so bytes added after a whole
//   TIFF keep it whole.
// The first byte chooses the media type; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "watcher/completeness.h"

namespace {

using namespace tessaly;

using fuzzing::Check;

constexpr std::string_view kMediaTypes[] = {"image/heic", "image/heif",      "image/tiff",
                                            "image/webp", "application/pdf", "image/png",
                                            "image/jpeg"};

bool Judge(std::string_view mediaType, std::string_view file) {
  const watcher::ReadAt read = [file](uint64_t offset, size_t length) -> Result<std::string> {
    Check(offset <= file.size() && length <= file.size() - offset);
    return std::string(file.substr(offset, length));
  };
  Result<bool> whole = watcher::LooksWhole(mediaType, file.size(), read);
  Check(whole.has_value());
  return *whole;
}

bool IsPadding(char c) {
  return std::string_view("\0\t\n\f\r ", 6).find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view mediaType = kMediaTypes[data[0] % std::size(kMediaTypes)];
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool whole = Judge(mediaType, file);
  if (mediaType == "image/webp" && whole && !file.empty() && !IsPadding(file.back())) {
    Check(!Judge(mediaType, file.substr(0, file.size() - 1)));
  }
  if (mediaType == "image/tiff" && whole) Check(Judge(mediaType, std::string(file) + "more"));
  return 0;
}
