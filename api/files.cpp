// The stored copies of documents and the expense ledger, served from disk.
#include <fcntl.h>

#include <cerrno>

#include "api/file_response.h"
#include "api/server.h"
#include "api/stored_file.h"
#include "common/path.h"
#include "processor/processor.h"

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
  std::map<std::string, std::string> headers{
      {"Content-Type", mediaType.empty() ? "application/octet-stream" : std::string(mediaType)},
      {"Content-Disposition", ContentDisposition("inline", name)},
      {"X-Content-Type-Options", "nosniff"},
  };
  const std::string etag = doc->Hash.empty() ? "" : "\"" + doc->Hash + "\"";
  return FileResponse(req, std::move(file->fd), file->size, etag, std::move(headers));
}

Response Server::handleExpenses(const Request& req) {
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
