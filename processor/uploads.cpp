/*
 * Carries an upload through the inbox under two names: Create opens a file under a unique
 * temporary name, and Keep renames it to a free inbox name and adds it to the list that TakeFailed
 * empties. An Upload that was not kept unlinks its file when destroyed. Both steps let the kernel
 * refuse a taken name (O_EXCL, RENAME_NOREPLACE) instead of checking beforehand, so no other
 * thread or process can slip in between.
 */
#include "processor/uploads.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {

std::string NameVariant(std::string_view name, int variant) {
  if (variant == 0) return std::string(name);
  const std::string ext = Extension(name);
  return std::string(name.substr(0, name.size() - ext.size())) + " (" + std::to_string(variant) +
         ")" + ext;
}

Upload::~Upload() {
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

Result<std::unique_ptr<Upload>> Uploads::Create(std::string_view filename) {
  const std::string target = JoinPath({inbox, std::string(filename)});
  struct stat st {};
  // Refused now, before any of the upload's data is written. A plain file of that name is no
  // obstacle, as Keep moves on to another variant.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return tessaly::unexpected(PosixError("open", target, EISDIR));
  }
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string temp = inbox + "/" + std::string(kUploadPrefix) + std::to_string(::getpid()) +
                             "-" + std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      return std::unique_ptr<Upload>(new Upload(temp, std::string(filename), std::move(fd)));
    }
    // EEXIST means a file left under the same process ID, so the next number is tried. Other
    // errors name the target, not the temporary file.
    if (errno != EEXIST) return tessaly::unexpected(PosixError("open", target, errno));
  }
}

std::string Uploads::FreePath(std::string_view filename) const {
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    const std::string path = JoinPath({inbox, NameVariant(filename, variant)});
    struct stat st {};
    // The answer holds only for the moment of the call; Keep does not rely on it and tries the
    // names itself.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return JoinPath({inbox, std::string(filename)});
}

std::optional<FailedUpload> Uploads::Keep(Upload& upload, const Error* failure) {
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    const std::string path = JoinPath({inbox, NameVariant(upload.filename_, variant)});
    // Never over a file that is there: that one is somebody else's.
    if (::renameat2(AT_FDCWD, upload.path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
        0) {
      // With "scan.pdf" and "scan (1).pdf" taken, the third pass succeeds with "scan (2).pdf".
      if (errno == EEXIST) continue;
      Log("Failed to keep upload " + EscapeControl(upload.filename_) +
          " in the inbox: " + EscapeControl(PosixError("rename", upload.path_, errno).text()));
      return std::nullopt;
    }
    // From here the file belongs to the inbox and the destructor must leave it, even if its
    // identity cannot be read and nothing is reported.
    upload.kept_ = true;
    auto file = IdentityOf(path);
    if (!file) return std::nullopt;
    FailedUpload kept{.path = path,
                      .file = *file,
                      .failure = failure ? std::optional<Error>(*failure) : std::nullopt};
    std::lock_guard lock(mu);
    failed.push_back(kept);
    return kept;
  }
  Log("Failed to keep upload " + EscapeControl(upload.filename_) +
      " in the inbox: no free name for it");
  return std::nullopt;
}

std::vector<FailedUpload> Uploads::TakeFailed() {
  std::lock_guard lock(mu);
  // Hands over the list and leaves an empty one in a single step under the lock, so each upload is
  // reported once.
  return std::exchange(failed, {});
}

}  // namespace tessaly::processor
