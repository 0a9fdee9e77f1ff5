#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/path.h"

namespace tessaly {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::close() {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PosixError("open", path, errno));

  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PosixError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(PosixError("open", path, errno));
  if (auto status = WriteAll(fd.get(), data, path); !status) return status;
  if (!fd.close()) return std::unexpected(PosixError("close", path, errno));
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(PosixError("open", temp, errno));

  Status status = WriteAll(fd.get(), data, temp);
  if (status && ::fsync(fd.get()) != 0) status = std::unexpected(PosixError("sync", temp, errno));
  if (!fd.close() && status) status = std::unexpected(PosixError("close", temp, errno));
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) {
    status = std::unexpected(PosixError("rename", temp, errno));
  }
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }

  const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) ::fsync(dirFd.get());
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PosixError("mkdir", path, ENOTDIR));
  }
  const std::string clean = CleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto status = MakeDirs(clean.substr(0, slash), mode); !status) return status;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(PosixError("mkdir", path, errno));
  }
  return {};
}

}  // namespace tessaly
