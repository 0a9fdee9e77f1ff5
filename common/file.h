// Whole-file operations over POSIX calls, with errors as values that name the
// operation and the path ("open /x: no such file or directory").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// WriteFile for content written as it is produced; the first failure of
// `content` fails the whole, and the file is left as far as it got.
Status WriteFile(const std::string& path, const ContentWriter& content, mode_t mode);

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

// A file open for reading, read in pieces, so that it is never held whole:
// the version that was opened is noted, a read that finds the file shorter
// fails, and CheckUnchanged tells whether it still looks as it did. Its
// reads may go on several threads at once.
class FileReader {
 public:
  // Opens `path` for reading, following symbolic links, and notes the
  // version opened. Fails with the system's error ("open <path>: ...").
  static Result<FileReader> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // The open file's descriptor, owned by this reader: for libraries that
  // open files by name, through /proc/self/fd/<descriptor>.
  int descriptor() const { return fd_.get(); }
  // The version opened: which file, its size and modification time then.
  const FileIdentity& identity() const { return opened_; }
  uint64_t size() const { return static_cast<uint64_t>(opened_.size); }

  // Fills `into` with the bytes from `offset` on. Fails with "read <path>:
  // file changed while it was read" (a failure that may pass) when the file
  // ends first, else with the system's error.
  Status ReadAt(uint64_t offset, std::span<char> into) const;

  // Hands the first size() bytes to `put` in order, in pieces of at most
  // kPieceSize, failing as ReadAt does or with the first failure of `put`.
  static constexpr size_t kPieceSize = 1 << 20;
  Status ForEachPiece(const PieceSink& put) const;

  // Succeeds while the file looks as it did when opened (size and
  // modification time); fails with "read <path>: file changed while it was
  // read" (a failure that may pass) once it does not.
  Status CheckUnchanged() const;

 private:
  FileReader(std::string path, FileDescriptor fd, FileIdentity opened);

  std::string path_;
  FileDescriptor fd_;
  FileIdentity opened_;
};

}  // namespace tessaly
