/*
 * Gives a document a name that can be opened: one backed by a file gets the /proc/self/fd name of
 * its descriptor, while one held as bytes is first copied in full to an anonymous memory file.
 */
#include "processor/content_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace tessaly::processor {
namespace {

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<ContentFile> ContentFile::Of(const DocumentContent& content) {
  if (const FileReader* file = content.file()) {
    return ContentFile(FileDescriptor(), DescriptorPath(file->descriptor()));
  }
  FileDescriptor memory(::memfd_create("document", MFD_CLOEXEC));
  if (!memory.valid()) return tessaly::unexpected(PosixError("memfd_create", "document", errno));
  std::string_view rest = content.bytes();
  while (!rest.empty()) {
    const ssize_t n = ::write(memory.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tessaly::unexpected(PosixError("write", "document", n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Read before the move: arguments are evaluated in no fixed order, so memory could already be
  // emptied.
  const int fd = memory.get();
  return ContentFile(std::move(memory), DescriptorPath(fd));
}

}  // namespace tessaly::processor
