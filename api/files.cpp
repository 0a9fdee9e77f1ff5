// The stored copies of documents and the expense ledger, served from disk.
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "api/file_response.h"
#include "api/query.h"
#include "api/server.h"
#include "api/stored_file.h"
#include "common/path.h"
#include "processor/processor.h"
#include "render/rendition.h"

namespace tessaly::api {
namespace {

// The answer for a file that could not be opened.
Response OpenFailure(const Error& error, std::string_view missing) {
  switch (error.sysErrno()) {
    case ENOENT:
    case ENOTDIR:
      return ErrorResponse(404, missing);
    case kOutsideTheStore:
      return ErrorResponse(403, "Stored file lies outside the store");
    default:
      return ErrorResponse(500, "Cannot read stored file");
  }
}

// What a /file/ query asks for: the stored copy itself (nullopt), or a JPEG
// rendition of the page it names (from 0). The first of a repeated
// parameter counts; others are ignored.
struct RenditionAsked {
  std::optional<int> page;
};
Result<RenditionAsked> ReadRenditionQuery(std::string_view rawQuery) {
  std::optional<std::string> as, page;
  for (const QueryParam& p : ParseQuery(rawQuery)) {
    if (p.error) return tessaly::unexpected(*p.error);
    if (p.key == "as" && !as) as = p.value;
    if (p.key == "page" && !page) page = p.value;
  }
  if (!as || as->empty()) return RenditionAsked{};
  if (*as != "jpeg") return Fail("Parameter 'as' must be jpeg, not " + QuoteText(*as));
  int number = 1;
  if (page && !page->empty()) {
    const char* end = page->data() + page->size();
    const auto [last, error] = std::from_chars(page->data(), end, number);
    if (error != std::errc() || last != end || number < 1) {
      return Fail("Parameter 'page' must be a page number from 1, not " + QuoteText(*page));
    }
  }
  return RenditionAsked{number - 1};
}

// `name` with the extension ".jpg" in place of its own.
std::string JpegName(const std::string& name) {
  const std::string ext = Extension(name);
  return name.substr(0, name.size() - ext.size()) + ".jpg";
}

}  // namespace

Response Server::handleFile(const Request& req) {
  std::string_view id = req.path;
  if (id.starts_with("/file/")) id.remove_prefix(6);
  const processor::DocumentRef doc = id.empty() ? nullptr : proc->GetDocument(id);
  if (!doc) return ErrorResponse(404, "Document not found");
  // A copy recorded elsewhere (an archive copied from another home) is
  // looked for in this store by its ID; never outside it.
  Result<OpenedFile> file = OpenStoredCopy(proc->BaseDir(), *doc);
  if (!file) return OpenFailure(file.error(), "Stored file not found");

  const std::string_view mediaType = processor::MediaTypeOf(doc->PDFPath);
  const std::string name = doc->Filename.empty() ? BaseName(doc->PDFPath) : doc->Filename;
  Result<RenditionAsked> asked = ReadRenditionQuery(req.rawQuery);
  if (!asked) return ErrorResponse(400, asked.error().text());
  if (asked->page) {
    // Drawn from the file opened above, by its descriptor: never another
    // file put in its place meanwhile.
    Result<render::Rendition> rendition =
        render::JpegRendition("/proc/self/fd/" + std::to_string(file->fd.get()), *asked->page);
    if (!rendition) {
      if (rendition.error().sysErrno() == ERANGE) return ErrorResponse(404, "Page not found");
      return ErrorResponse(500, "Cannot render stored file");
    }
    Response resp;
    resp.headers["Content-Type"] = "image/jpeg";
    resp.headers["Content-Disposition"] = ContentDisposition("inline", JpegName(name));
    resp.headers["X-Content-Type-Options"] = "nosniff";
    resp.headers["Tessaly-Pages"] = std::to_string(rendition->pages);
    resp.body = std::move(rendition->jpeg);
    return resp;
  }
  std::map<std::string, std::string> headers{
      {"Content-Type", mediaType.empty() ? "application/octet-stream" : std::string(mediaType)},
      {"Content-Disposition", ContentDisposition("inline", name)},
      {"X-Content-Type-Options", "nosniff"},
  };
  const std::string etag = doc->Hash.empty() ? "" : "\"" + doc->Hash + "\"";
  return FileResponse(req, std::move(file->fd), file->size, etag, std::move(headers));
}

Response Server::handleExpenses(const Request& req) {
  // The file is made to hold every change first: it follows them later.
  if (Status synced = proc->SyncLedger(); !synced) {
    return ErrorResponse(500, "Failed to rewrite the ledger: " + synced.error().text());
  }
  const std::string ledger = JoinPath({proc->BaseDir(), "exports", "expenses.csv"});
  Result<OpenedFile> file = OpenRegularFile(AT_FDCWD, ledger, ledger);
  if (!file) return OpenFailure(file.error(), "No expenses exported yet");
  std::map<std::string, std::string> headers{
      {"Content-Type", "text/csv; charset=utf-8"},
      {"Content-Disposition", ContentDisposition("attachment", "expenses.csv")},
      {"X-Content-Type-Options", "nosniff"},
  };
  return FileResponse(req, std::move(file->fd), file->size, "", std::move(headers));
}

}  // namespace tessaly::api
