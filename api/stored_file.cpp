/*
 * Opens files for reading in three steps: the stored copy's path is worked out, reduced to a bare
 * name in one directory, and that name is opened and checked through its descriptor.
 */
#include "api/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/path.h"
#include "processor/store.h"

namespace tessaly::api {

Result<OpenedFile> OpenRegularFile(int dir, const std::string& name, const std::string& path,
                                   int flags) {
  FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  struct stat info {};
  // Asks the descriptor, not the name, so type and size belong to the file actually opened even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return tessaly::unexpected(PosixError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) {
    return tessaly::unexpected(PosixError("open", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  return OpenedFile{std::move(fd), static_cast<uint64_t>(info.st_size)};
}

Result<OpenedFile> OpenInside(const std::string& dir, const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string name = BaseName(clean);
  // With dir "/d/store", "/d/store/../x" cleans to "/d/x", whose name rejoined gives "/d/store/x":
  // they differ, so it is refused.
  if (clean != JoinPath({dir, name}) || name == "." || name == ".." || name == "/") {
    return tessaly::unexpected(PosixError("open", path, kOutsideTheStore));
  }
  FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!folder.valid()) return tessaly::unexpected(PosixError("open", dir, errno));
  // O_NOFOLLOW bars a link only as the last component, here the whole name; `dir` itself may still
  // be a link.
  Result<OpenedFile> opened = OpenRegularFile(folder.get(), name, path, O_NOFOLLOW);
  if (!opened && opened.error().sysErrno() == ELOOP) {
    return tessaly::unexpected(PosixError("open", path, kOutsideTheStore));
  }
  return opened;
}

Result<OpenedFile> OpenStoredCopy(const std::string& baseDir, const processor::Document& doc) {
  return OpenInside(JoinPath({baseDir, "store"}), processor::StoredCopy(baseDir, doc));
}

}  // namespace tessaly::api
