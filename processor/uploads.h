// The upload hand-over: an upload's file is written into the inbox under a
// temporary name that the watcher never takes, archived from there, and
// when its run fails, kept under a free inbox name for a later run, which
// the watcher learns of through TakeFailed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace tessaly::processor {

// Upload files are named "<kUploadPrefix><pid>-<n>": a dot-name without a
// supported extension.
inline constexpr std::string_view kUploadPrefix = ".tessaly-upload-";

// Further names tried when a name is taken in the inbox.
inline constexpr int kMaxNameVariants = 1000;

// The variant `variant` of the inbox name `name`: "scan.pdf" for 0, then
// "scan (1).pdf", "scan (2).pdf", ...
std::string NameVariant(std::string_view name, int variant);

// An upload's file under its temporary name. Removed when the object goes,
// unless Uploads::Keep renamed it to an inbox name.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  const std::string& path() const { return path_; }          // the temporary name
  const std::string& filename() const { return filename_; }  // the client's name
  int fd() const { return fd_.get(); }                       // open for reading and writing

 private:
  friend class Uploads;
  Upload(std::string path, std::string filename, FileDescriptor fd)
      : path_(std::move(path)), filename_(std::move(filename)), fd_(std::move(fd)) {}
  std::string path_;
  std::string filename_;  // a last path element
  FileDescriptor fd_;
  bool kept_ = false;  // renamed to an inbox name
};

// An upload left in the inbox after its run failed.
struct FailedUpload {
  std::string path;   // the inbox name it was left under
  FileIdentity file;  // the file as it was left
  // Why its run failed; nothing when it was archived but the index could not
  // be saved: the Processor removes it once a later save holds its document
  // (or the next start archives it).
  std::optional<Error> failure;
};

// The uploads of one inbox. Every operation may be called from several
// threads at once.
class Uploads {
 public:
  explicit Uploads(std::string dir) : inbox(std::move(dir)) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Creates a new temporary file (mode 0666 before the umask) in the inbox
  // for an upload named `filename` (a last path element). Fails with "open
  // <inbox>/<filename>: is a directory" when that inbox name is a directory,
  // and with the system's error when the inbox cannot be written.
  Result<std::unique_ptr<Upload>> Create(std::string_view filename);

  // The first variant of `filename` that is free in the inbox:
  // "<inbox>/scan.pdf", else "<inbox>/scan (1).pdf", ...
  std::string FreePath(std::string_view filename) const;

  // Renames the upload's file to the free inbox name for its file name, never
  // over a file that is there, and reports it to TakeFailed with `failure`
  // (nullptr: none, the index could not be saved). Gives what was reported;
  // nothing when the rename failed, which is logged.
  std::optional<FailedUpload> Keep(Upload& upload, const Error* failure);

  // The uploads kept since the last call, oldest first.
  std::vector<FailedUpload> TakeFailed();

 private:
  // Set once at construction.
  const std::string inbox;

  std::mutex mu;
  std::vector<FailedUpload> failed;  // guarded by mu
};

}  // namespace tessaly::processor
