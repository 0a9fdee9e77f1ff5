// Whole-file operations over POSIX calls, with errors as values that name the
// operation and the path ("open /x: no such file or directory").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly {

// One version of a file: which file it is (device and inode) and what it
// looks like (size and modification time).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
};

// The identity of the file `path` names, following symbolic links as opening
// it does; nothing when it cannot be looked up.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Removes `path` only when it still names `file` (the same version). Between
// the look-up and the removal nothing can be held: a file put there in that
// instant would be removed.
bool RemoveIfSame(const std::string& path, const FileIdentity& file);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// The whole content of the file at `path` and, in `read`, the version read.
// Fails with "read <path>: file changed while it was read" (a failure that
// may pass) when its size or modification time moved during the read.
Result<std::string> ReadFile(const std::string& path, FileIdentity& read);

// Creates or truncates `path` with `mode` (before the umask), writes `data`
// and flushes it and the directory entry to disk, so that the file survives
// a power cut once this returns; a failure to close is reported when the
// write succeeded.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Flushes the directory that holds `path`, so that a name just created,
// renamed or removed there survives a power cut.
Status SyncDirectoryOf(const std::string& path);

// Replaces `path` as a whole: writes a temporary file beside it, flushes it
// to disk, renames it over `path` and flushes the directory (a failure of
// that last flush is reported, though the new content is in place). Readers
// see either the old or the new content, never a part of it. The temporary file
// is named `path` + kReplaceTempInfix + "<pid>-<n>".
inline constexpr std::string_view kReplaceTempInfix = ".tmp-";
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Takes one piece of a file's content; a failure stops the writing.
using PieceSink = std::function<Status(std::string_view piece)>;
// Produces a file's content, handing it to `put` in pieces of any size.
using ContentWriter = std::function<Status(const PieceSink& put)>;

// ReplaceFile for a file whose mode is its owner's choice and whose content
// is written as it is produced: the new file gets the mode the replaced one
// had (exactly, whatever the umask), and `mode` (before the umask) when there
// was none. The first failure of `content` fails the whole.
Status ReplaceFileKeepingMode(const std::string& path, const ContentWriter& content, mode_t mode);

// The file that `path` names once symbolic links in its last element are
// followed (a relative link from the folder that holds it); `path` itself
// when it is no link, and the last name reached when a link dangles.
std::string FollowLinks(const std::string& path);

// The folder part of `path`: "." when it has no '/', "/" for a file at the root.
std::string DirName(std::string_view path);

// Creates `path` and every missing parent with `mode` (before the umask),
// each flushed into its parent. Succeeds when `path` already is a directory.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// Writes all of `data` to `fd`, retrying short writes.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Closes `fd` when it is open, on every path out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports whether close succeeded.
  bool close();

 private:
  int fd_;
};

}  // namespace tessaly
