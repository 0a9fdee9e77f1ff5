/*
 * Works out, from the text of paths alone, a file's media type by its extension and where a
 * document's copy lies in the store.
 */
#include "processor/store.h"

#include "common/file.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {

std::string_view MediaTypeOf(std::string_view path) {
  const std::string ext = ToLowerSimple(Extension(path));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  if (ext == ".heic") return "image/heic";
  if (ext == ".heif") return "image/heif";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return {};
}

std::string StorePath(std::string_view baseDir, std::string_view id, std::string_view ext) {
  return JoinPath({baseDir, "store", std::string(id) + std::string(ext)});
}

std::string StoredCopy(std::string_view baseDir, const Document& doc) {
  const std::string store = JoinPath({baseDir, "store"});
  const std::string recorded = CleanPath(doc.PDFPath);
  // The directory must be the store itself, so a path into a subdirectory of it falls through too.
  // With baseDir /data, ID a1 and PDFPath /old/store/a1.PDF the result is /data/store/a1.pdf.
  if (DirName(recorded) == store) return recorded;
  return StorePath(baseDir, doc.ID, ToLowerSimple(Extension(doc.PDFPath)));
}

}  // namespace tessaly::processor
