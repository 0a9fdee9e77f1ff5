#include "processor/store.h"

#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {

std::string_view MediaTypeOf(std::string_view path) {
  const std::string ext = ToLowerSimple(Extension(path));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  return {};
}

std::string StorePath(std::string_view baseDir, std::string_view id, std::string_view ext) {
  return JoinPath({baseDir, "store", std::string(id) + std::string(ext)});
}

}  // namespace tessaly::processor
