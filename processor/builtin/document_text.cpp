#include "processor/builtin/document_text.h"

#include <malloc.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "processor/builtin/page_reader.h"
#include "render/page_image.h"

namespace tessaly::processor::builtin {
namespace {

// The long side of what Tesseract reads at most: an A4 page at 300 dpi is
// 3,508 pixels; a larger photo (a phone's 48 megapixels) is scaled down to
// it, which keeps a page's memory and time bounded and its text legible.
constexpr int kMaxLongSide = 4200;

// A page whose text layer holds fewer letters or digits than this is a scan.
constexpr int kLeastLayerCharacters = 16;

int CountAlnum(std::string_view text) {
  int n = 0;
  for (char c : text)
    n += (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return n;
}

// Poppler's text without its trailing white space on each line.
std::string LayerText(const poppler::page& page) {
  const poppler::byte_array bytes =
      page.text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
  std::string text(bytes.begin(), bytes.end());
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\f'))
      line.remove_suffix(1);
    out.append(line);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The page is drawn in its reading's turn, so that the pages waiting for one
// hold no image.
Result<std::string> ReadScanPage(const std::string& path, int page, int dpi,
                                 const std::string& languages) {
  ReadingTurn turn;
  Result<render::Raster> raster =
      render::RenderPage(path, page, {.dpi = dpi, .maxLongSide = kMaxLongSide, .gray = true});
  if (!raster) return tessaly::unexpected(std::move(raster.error()));
  return ReadPageText(turn, *raster, languages, dpi);
}

Result<std::string> ReadPdfText(const std::string& path, const TextSettings& settings) {
  // Poppler writes its complaints about damaged files to stderr otherwise.
  static const bool quiet = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  // The text layers first, each page's; the document is closed before any
  // page is rendered, so that its memory is not held while Tesseract reads.
  std::vector<std::string> layers;
  {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return Fail("cannot read " + path + " as a PDF");
    if (doc->is_locked()) return Fail("cannot read " + path + ": the PDF is encrypted");
    const int pages = std::min(doc->pages(), settings.maxPages);
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      layers.push_back(page ? LayerText(*page) : "");
    }
  }
  std::string text;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i > 0) text += "\f\n";
    if (CountAlnum(layers[i]) >= kLeastLayerCharacters) {
      text += layers[i];
      continue;
    }
    Result<std::string> scanned =
        ReadScanPage(path, static_cast<int>(i), settings.dpi, settings.languages);
    if (!scanned) return tessaly::unexpected(std::move(scanned.error()));
    text += *scanned;
    // A page's images and Tesseract's work are freed in the arenas of
    // several threads (libvips renders on one of its own); handing the free
    // memory back after each page keeps a long scan's peak that of one page.
    ::malloc_trim(0);
  }
  return text;
}

}  // namespace

Result<std::string> ReadDocumentText(const std::string& path, std::string_view mimeType,
                                     const TextSettings& settings) {
  if (mimeType == "application/pdf") return ReadPdfText(path, settings);
  // A TIFF's pages are a scan's pages; any other image is one page.
  int pages = 1;
  if (mimeType == "image/tiff") {
    Result<int> count = render::PageCount(path);
    if (!count) return tessaly::unexpected(std::move(count.error()));
    pages = std::min(*count, settings.maxPages);
  }
  std::string text;
  for (int page = 0; page < pages; ++page) {
    if (page > 0) text += "\f\n";
    ReadingTurn turn;  // as for a PDF's page
    Result<render::Raster> raster =
        render::RenderPage(path, page, {.maxLongSide = kMaxLongSide, .gray = true});
    if (!raster) return tessaly::unexpected(std::move(raster.error()));
    Result<std::string> read = ReadPageText(turn, *raster, settings.languages, 0);
    if (!read) return read;
    text += *read;
    if (pages > 1) ::malloc_trim(0);  // as after a PDF's page
  }
  return text;
}

}  // namespace tessaly::processor::builtin
