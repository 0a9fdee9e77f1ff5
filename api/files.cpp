// The stored copies of documents and the expense ledger, served from disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "api/file_response.h"
#include "api/server.h"
#include "common/path.h"
#include "processor/processor.h"

namespace tessaly::api {
namespace {

// A regular file opened for reading, with its size.
struct OpenedFile {
  FileDescriptor fd;
  uint64_t size = 0;
};

// Opens the file `name` in the directory `dir` (AT_FDCWD for the working
// directory), with `flags` added; fails with its errno (ELOOP for a link
// under O_NOFOLLOW, EISDIR or EINVAL for something not a regular file).
// O_NONBLOCK keeps a FIFO from blocking the open.
Result<OpenedFile> OpenRegularFile(int dir, const std::string& name, const std::string& path,
                                   int flags = 0) {
  FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tessaly::unexpected(PosixError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) {
    return tessaly::unexpected(PosixError("open", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  return OpenedFile{std::move(fd), static_cast<uint64_t>(info.st_size)};
}

// The errno OpenInside fails with for a path outside its directory: one that
// opening a file by name never gives, so it is not mistaken for a file that
// is merely unreadable.
constexpr int kOutsideTheStore = EXDEV;

// Opens `path` when it names a file directly inside `dir`, found by its
// name in that directory, never by the path as a whole. kOutsideTheStore
// when `path` lies elsewhere ("../", another folder) or its name is a
// symbolic link.
Result<OpenedFile> OpenInside(const std::string& dir, const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string name = BaseName(clean);
  if (clean != JoinPath({dir, name}) || name == "." || name == ".." || name == "/") {
    return tessaly::unexpected(PosixError("open", path, kOutsideTheStore));
  }
  FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!folder.valid()) return tessaly::unexpected(PosixError("open", dir, errno));
  Result<OpenedFile> opened = OpenRegularFile(folder.get(), name, path, O_NOFOLLOW);
  if (!opened && opened.error().sysErrno() == ELOOP) {
    return tessaly::unexpected(PosixError("open", path, kOutsideTheStore));
  }
  return opened;
}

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
  Result<OpenedFile> file = OpenInside(JoinPath({proc->BaseDir(), "store"}),
                                       processor::StoredCopy(proc->BaseDir(), *doc));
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
