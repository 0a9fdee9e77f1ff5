/*
 * Reads, writes, replaces and creates files and folders through POSIX calls. The writing functions
 * share one path: content, whether a ready string or a producer of pieces, passes through WriteAll
 * into a descriptor, is flushed, and then SyncDirectoryOf flushes the folder that holds the name.
 * Replacing adds a temporary file and a rename between those two flushes. Reading either loads a
 * whole file or goes through FileReader, which records the file's identity when it is opened and
 * later compares against it. FileDescriptor closes the descriptors on early returns.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/path.h"

namespace tessaly {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // release() leaves `other` at -1 before reset() closes what was held here, so one object at a
  // time owns a descriptor.
  if (this != &other) reset(other.release());
  return *this;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Closing when nothing is open counts as success. The number is forgotten even when close fails,
// because Linux frees it regardless and a second close could hit a file another thread has just
// opened.
bool FileDescriptor::close() {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0;
}

FileIdentity FileIdentity::Of(const struct stat& st) {
  return {.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return dev == other.dev && ino == other.ino && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity::Of(st);
}

bool RemoveIfSame(const std::string& path, const FileIdentity& file) {
  // A failed look-up yields an empty optional, which differs from every identity, so a missing
  // file returns false and nothing is unlinked.
  if (IdentityOf(path) != file) return false;
  return ::unlink(path.c_str()) == 0;
}

namespace {

// The failure of a read that found the file other than it was opened.
Error ChangedWhileRead(const std::string& path) {
  Error changed("read " + path + ": file changed while it was read");
  return std::move(changed.MayPass());
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));

  // Read straight into the text, sized by the file's length when it has one
  // and grown as needed when it is longer or has none.
  std::string data;
  struct stat st {};
  // The starting room for files that report no length, such as pipes and many files under /proc.
  size_t size = 64 * 1024;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<size_t>(st.st_size) + 1;  // one more byte to see the end at once
  }
  data.resize(size);
  size_t used = 0;
  for (;;) {
    // A read into zero bytes of room returns 0 and would pass for the end of the file, so room is
    // made first. A 10-byte file gets 11 bytes: the first read fills 10, the second finds the end
    // in the byte left, and nothing is doubled.
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tessaly::unexpected(PosixError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

FileReader::FileReader(std::string path, FileDescriptor fd, FileIdentity opened)
    : path_(std::move(path)), fd_(std::move(fd)), opened_(opened) {}

Result<FileReader> FileReader::Open(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  struct stat st {};
  // Asks the descriptor rather than the path, so the identity is that of the open file even if
  // another has taken its name since.
  if (::fstat(fd.get(), &st) != 0) return tessaly::unexpected(PosixError("stat", path, errno));
  // Read once from the start to the end, in practice.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(path, std::move(fd), FileIdentity::Of(st));
}

Status FileReader::ReadAt(uint64_t offset, std::span<char> into) const {
  while (!into.empty()) {
    // pread takes its own offset and leaves the shared file position alone, which is what lets
    // several threads read through one descriptor.
    const ssize_t n = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tessaly::unexpected(PosixError("read", path_, errno));
    }
    if (n == 0) return tessaly::unexpected(ChangedWhileRead(path_));
    into = into.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status FileReader::ForEachPiece(const PieceSink& put) const {
  // One buffer is reused for each piece, so `put` must not keep the view after it returns. A file
  // of 2.5 MiB arrives as 1, 1 and 0.5 MiB; an empty file never reaches `put`.
  std::string piece(static_cast<size_t>(std::min<uint64_t>(size(), kPieceSize)), '\0');
  for (uint64_t offset = 0; offset < size();) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size() - offset, piece.size()));
    if (Status read = ReadAt(offset, std::span(piece.data(), n)); !read) return read;
    if (Status taken = put(std::string_view(piece.data(), n)); !taken) return taken;
    offset += n;
  }
  return {};
}

Status FileReader::CheckUnchanged() const {
  struct stat st {};
  // Looks at the open file, so another file renamed over the path goes unnoticed here; a change to
  // the opened file's size or modification time is what counts.
  if (::fstat(fd_.get(), &st) != 0) return tessaly::unexpected(PosixError("stat", path_, errno));
  if (FileIdentity::Of(st) != opened_) return tessaly::unexpected(ChangedWhileRead(path_));
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tessaly::unexpected(PosixError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncDirectoryOf(const std::string& path) {
  const std::string dir = DirName(path);
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return tessaly::unexpected(PosixError("open", dir, errno));
  if (::fsync(dirFd.get()) != 0) return tessaly::unexpected(PosixError("sync", dir, errno));
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFile(
      path, [data](const PieceSink& put) { return put(data); }, mode);
}

Status WriteFile(const std::string& path, const ContentWriter& content, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  const int out = fd.get();
  if (auto status =
          content([out, &path](std::string_view piece) { return WriteAll(out, piece, path); });
      !status) {
    return status;
  }
  // close does not wait for the disk, so the flush must come first.
  if (::fsync(fd.get()) != 0) return tessaly::unexpected(PosixError("sync", path, errno));
  if (!fd.close()) return tessaly::unexpected(PosixError("close", path, errno));
  return SyncDirectoryOf(path);
}

namespace {

// Writes `data` to a temporary file beside `path`, flushes it, gives it
// `mode` exactly when `exactMode` (else `mode` before the umask), renames it
// over `path` and flushes the directory.
Status Replace(const std::string& path, const ContentWriter& content, mode_t mode, bool exactMode) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps calls within one apart: for "/d/a"
  // in process 42, "/d/a.tmp-42-0", then "/d/a.tmp-42-1". O_EXCL makes the open fail on a leftover
  // of that name instead of writing into it.
  const std::string temp = path + std::string(kReplaceTempInfix) + std::to_string(::getpid()) +
                           "-" + std::to_string(counter.fetch_add(1));
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", temp, errno));

  // A large file is handed to the disk as it is written, so that the flush
  // at the end waits only for the last part rather than for all of it.
  constexpr off_t kHandOver = 8 << 20;
  off_t written = 0, handedOver = 0;
  Status status = content([&](std::string_view piece) {
    Status put = WriteAll(fd.get(), piece, temp);
    written += static_cast<off_t>(piece.size());
    // With pieces of 1 MiB the eighth brings the difference to 8 MiB and hands over that range;
    // the count then starts again from there.
    if (put && written - handedOver >= kHandOver) {
      // Only a hint: the flush below is what makes the file durable.
      (void)::sync_file_range(fd.get(), handedOver, written - handedOver, SYNC_FILE_RANGE_WRITE);
      handedOver = written;
    }
    return put;
  });
  // fchmod ignores the umask, which open applies. It runs before the flush so that the mode is
  // flushed with the content.
  if (status && exactMode && ::fchmod(fd.get(), mode) != 0) {
    status = tessaly::unexpected(PosixError("chmod", temp, errno));
  }
  if (status && ::fsync(fd.get()) != 0)
    status = tessaly::unexpected(PosixError("sync", temp, errno));
  // Closes whatever happened before, but keeps an earlier error as the one reported.
  if (!fd.close() && status) status = tessaly::unexpected(PosixError("close", temp, errno));
  // The content must be on disk before the rename, or a power cut could leave the name pointing at
  // incomplete data.
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) {
    status = tessaly::unexpected(PosixError("rename", temp, errno));
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }

  // Only a flushed directory holds the new name through a power cut.
  return SyncDirectoryOf(path);
}

}  // namespace

std::string DirName(std::string_view path) {
  // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some links, such as those under /proc, report length 0, hence the 255. The extra byte
    // exposes truncation: a result that fills the buffer may be cut short, and the link is then
    // left unfollowed.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return current;
    target.resize(static_cast<size_t>(n));
    // For "/a/link" pointing to "../b" this gives "/a/../b"; the ".." stays for the kernel to
    // resolve.
    current = target.starts_with('/') ? target : DirName(current) + "/" + target;
  }
  return current;
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return Replace(
      path, [data](const PieceSink& put) { return put(data); }, mode, false);
}

Status ReplaceFileKeepingMode(const std::string& path, const ContentWriter& content, mode_t mode) {
  struct stat st {};
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (::stat(path.c_str(), &st) == 0) return Replace(path, content, st.st_mode & 07777, true);
  return Replace(path, content, mode, false);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return tessaly::unexpected(PosixError("mkdir", path, ENOTDIR));
  }
  const std::string clean = CleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: with only "/a" present, "/a/b/c" makes "/a/b", then itself. The
    // recursion ends at a path that exists or has no parent part left.
    if (auto status = MakeDirs(clean.substr(0, slash), mode); !status) return status;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Another thread or process may have made the folder since the look-up above, which is as good
    // as making it here.
    if (errno == EEXIST) return {};
    return tessaly::unexpected(PosixError("mkdir", path, errno));
  }
  // The new folder's name lives in its parent.
  return SyncDirectoryOf(clean);
}

}  // namespace tessaly
