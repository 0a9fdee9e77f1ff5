// The document an analysis reads as a file that libraries which open files by
// name (libvips, poppler) can read.
#pragma once

#include <string>

#include "common/error.h"
#include "common/file.h"
#include "processor/analyzer.h"

namespace tessaly::processor {

// A file is read through /proc/self/fd, so that it is the very version being
// read, whatever its name holds by now; bytes in memory are copied into a
// memory file of its own. Lives no longer than the content it was made for.
class ContentFile {
 public:
  // Fails with the system's error when a memory file cannot be made.
  static Result<ContentFile> Of(const DocumentContent& content);

  // The name to open it by.
  const std::string& path() const { return path_; }

 private:
  ContentFile(FileDescriptor memory, std::string path)
      : memory_(std::move(memory)), path_(std::move(path)) {}

  FileDescriptor memory_;  // the memory file for bytes; not valid for a file
  std::string path_;
};

}  // namespace tessaly::processor
