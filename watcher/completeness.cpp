#include "watcher/completeness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "processor/store.h"

namespace tessaly::watcher {
namespace {

// PDF's white space (NUL, tab, line feed, form feed, carriage return, space),
// which is also the padding found after PNG and JPEG files.
constexpr std::string_view kPadding("\0\t\n\f\r ", 6);
constexpr std::string_view kPdfEnd = "%%EOF";
// A chunk of length 0, its type, and the CRC of the type, which is fixed.
constexpr std::string_view kPngEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
constexpr std::string_view kJpegEnd = "\xFF\xD9";

}  // namespace

bool EndLooksWhole(std::string_view mediaType, std::string_view tail) {
  const size_t last = tail.find_last_not_of(kPadding);
  const std::string_view body = last == std::string_view::npos ? "" : tail.substr(0, last + 1);
  if (mediaType == "application/pdf") {
    const size_t marker = body.rfind(kPdfEnd);
    return marker != std::string_view::npos && body.size() - marker - kPdfEnd.size() <= kPdfSlack;
  }
  if (mediaType == "image/png") return body.ends_with(kPngEnd);
  if (mediaType == "image/jpeg") return body.ends_with(kJpegEnd);
  return true;
}

Result<bool> FileEndLooksWhole(const std::string& path) {
  // O_NONBLOCK: a FIFO is not waited for, nor a lease that another holds.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return tessaly::unexpected(PosixError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tessaly::unexpected(PosixError("read", path, errno));
  const off_t start = st.st_size > static_cast<off_t>(kTailSize) ? st.st_size - kTailSize : 0;
  std::string tail(kTailSize, '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tessaly::unexpected(PosixError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  tail.resize(got);
  return EndLooksWhole(processor::MediaTypeOf(path), tail);
}

}  // namespace tessaly::watcher
