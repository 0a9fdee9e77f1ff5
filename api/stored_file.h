// Opening the files the API serves from disk: regular files only, and stored
// copies only from directly inside the store.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "processor/document.h"

namespace tessaly::api {

// A regular file opened for reading, with its size.
struct OpenedFile {
  FileDescriptor fd;
  uint64_t size = 0;
};

// The errno OpenInside fails with for a path outside its directory: one that
// opening a file by name never gives, so it is not mistaken for a file that
// is merely unreadable.
inline constexpr int kOutsideTheStore = EXDEV;

// Opens the file `name` in the directory `dir` (AT_FDCWD for the working
// directory), with `flags` added; fails with its errno (ELOOP for a link
// under O_NOFOLLOW, EISDIR or EINVAL for something not a regular file), the
// error naming `path`. A FIFO does not block the open.
Result<OpenedFile> OpenRegularFile(int dir, const std::string& name, const std::string& path,
                                   int flags = 0);

// Opens `path` when it names a file directly inside `dir`, found by its
// name in that directory, never by the path as a whole. kOutsideTheStore
// when `path` lies elsewhere ("../", another folder) or its name is a
// symbolic link.
Result<OpenedFile> OpenInside(const std::string& dir, const std::string& path);

// Opens the stored copy of `doc` in <baseDir>/store (processor::StoredCopy):
// the file the catalogue names when it lies directly there, else <ID><ext>
// there; never outside the store.
Result<OpenedFile> OpenStoredCopy(const std::string& baseDir, const processor::Document& doc);

}  // namespace tessaly::api
