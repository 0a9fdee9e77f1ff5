// A ZIP archive written as it is made, to a sink (a connection, say), by
// libarchive: stored entries (no compression, which PDFs and images need
// little of), with Zip64 records where sizes or offsets call for them.
// Entries are copied through in pieces of kZipPiece bytes, so memory stays
// bounded whatever the archive's size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

struct archive;

namespace tessaly {

inline constexpr size_t kZipPiece = 64 << 10;

// What the archive's bytes go to, in order; false stops the archive (the
// reader went away), and every later call of the writer fails.
using ZipSink = std::function<bool(std::string_view bytes)>;

// Used by one thread; not copyable.
class ZipWriter {
 public:
  explicit ZipWriter(ZipSink sink);
  ~ZipWriter();  // an archive not finished stays cut off
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the entry `name` (a relative path, UTF-8, '/' between folders)
  // holding `text`, modified at `mtime`.
  Status AddText(const std::string& name, std::string_view text, std::time_t mtime);

  // Adds the entry `name` with `size` bytes read from the open file `fd`
  // from its start. A file that ends early, or cannot be read on, is filled
  // up with zero bytes to its size, so the archive stays whole; the result
  // then says how many bytes it held. Fails when the sink stops.
  Result<uint64_t> AddFile(const std::string& name, int fd, uint64_t size, std::time_t mtime);

  // Writes the central directory. Fails when the sink stops.
  Status Finish();

  // Whether a failure came from the sink saying stop.
  bool sinkStopped() const { return sinkGone; }

 private:
  Status begin(const std::string& name, uint64_t size, std::time_t mtime);
  Status put(const char* data, size_t length);
  Error failure(std::string_view what) const;
  static ssize_t sinkCallback(struct archive*, void* self, const void* data, size_t length);

  ZipSink sink;
  struct archive* zip = nullptr;
  bool opened = false;    // the archive was set up
  bool sinkGone = false;  // the sink said stop
};

}  // namespace tessaly
