/*
 * Streams a ZIP archive through libarchive, whose output comes back through a static callback to
 * the caller's sink. Each entry runs through header, data and end-of-entry in that order, and
 * Finish closes the archive after the last one. A refusal by the sink is remembered in a flag that
 * stops further output and picks the error text. Destroying the writer without Finish leaves the
 * archive without its end.
 */
#include "common/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaly {

ZipWriter::ZipWriter(ZipSink out) : sink(std::move(out)), zip(archive_write_new()) {
  if (zip == nullptr) return;
  // The chain stops at the first step that fails and leaves `opened` false, which the first later
  // call then reports. A last block of 1 byte means the end of the archive is not padded to a full
  // 64 KiB block.
  opened = archive_write_set_format_zip(zip) == ARCHIVE_OK &&
           archive_write_set_options(zip, "zip:compression=store") == ARCHIVE_OK &&
           archive_write_set_bytes_per_block(zip, static_cast<int>(kZipPiece)) == ARCHIVE_OK &&
           archive_write_set_bytes_in_last_block(zip, 1) == ARCHIVE_OK &&
           archive_write_open2(zip, this, nullptr, &ZipWriter::sinkCallback, nullptr, nullptr) ==
               ARCHIVE_OK;
}

ZipWriter::~ZipWriter() {
  if (zip == nullptr) return;
  // Freeing a handle that is still open would write the archive's end; a
  // cut-off archive must not look whole.
  sinkGone = true;
  archive_write_fail(zip);
  archive_write_free(zip);
}

ssize_t ZipWriter::sinkCallback(struct archive*, void* self, const void* data, size_t length) {
  auto* writer = static_cast<ZipWriter*>(self);
  if (writer->sinkGone) return -1;
  if (!writer->sink(std::string_view(static_cast<const char*>(data), length))) {
    writer->sinkGone = true;
    return -1;
  }
  // Claims the whole piece as taken; for a smaller count libarchive would offer the rest again.
  return static_cast<ssize_t>(length);
}

Error ZipWriter::failure(std::string_view what) const {
  // Tested first, because libarchive knows only that its callback failed, not why.
  if (sinkGone) return Error(std::string(what) + ": the reader went away");
  const char* text = zip == nullptr ? nullptr : archive_error_string(zip);
  return Error(std::string(what) + ": " + (text != nullptr ? text : "libarchive failed"));
}

Status ZipWriter::begin(const std::string& name, uint64_t size, std::time_t mtime) {
  if (!opened || sinkGone) return tessaly::unexpected(failure("failed to add " + name));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                 archive_entry_free);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), mtime, 0);
  // libarchive's codes fall with severity, so this lets ARCHIVE_WARN pass and stops at
  // ARCHIVE_FAILED and ARCHIVE_FATAL.
  if (archive_write_header(zip, entry.get()) < ARCHIVE_WARN) {
    return tessaly::unexpected(failure("failed to add " + name));
  }
  return {};
}

Status ZipWriter::put(const char* data, size_t length) {
  while (length > 0) {
    const la_ssize_t written = archive_write_data(zip, data, length);
    // Zero counts as a failure too, since the loop would otherwise never end.
    if (written <= 0) return tessaly::unexpected(failure("failed to write the archive"));
    data += written;
    length -= static_cast<size_t>(written);
  }
  return {};
}

Status ZipWriter::AddText(const std::string& name, std::string_view text, std::time_t mtime) {
  if (Status begun = begin(name, text.size(), mtime); !begun) return begun;
  if (Status written = put(text.data(), text.size()); !written) return written;
  if (archive_write_finish_entry(zip) < ARCHIVE_WARN) {
    return tessaly::unexpected(failure("failed to add " + name));
  }
  return {};
}

Result<uint64_t> ZipWriter::AddFile(const std::string& name, int fd, uint64_t size,
                                    std::time_t mtime) {
  if (Status begun = begin(name, size, mtime); !begun) return tessaly::unexpected(begun.error());
  std::vector<char> piece(kZipPiece);
  uint64_t done = 0, held = 0;
  bool readable = true;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, piece.size()));
    ssize_t got = 0;
    if (readable) {
      // Reads at an explicit offset, so the descriptor's own position neither matters nor moves.
      // An interrupted read is tried again at the same offset, as `done` has not changed.
      got = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      // Once reading fails or ends early, the rest is zeros, because the header has already
      // announced `size`. With size 100,000 and a file of 70,000 bytes, the reads give 65,536,
      // 4,464 and 0; then 30,000 zeros follow and the result is 70,000.
      if (got <= 0) readable = false;
    }
    if (!readable) {
      std::memset(piece.data(), 0, want);
      got = static_cast<ssize_t>(want);
    } else {
      held += static_cast<uint64_t>(got);
    }
    if (Status written = put(piece.data(), static_cast<size_t>(got)); !written) {
      return tessaly::unexpected(written.error());
    }
    done += static_cast<uint64_t>(got);
  }
  if (archive_write_finish_entry(zip) < ARCHIVE_WARN) {
    return tessaly::unexpected(failure("failed to add " + name));
  }
  return held;
}

Status ZipWriter::Finish() {
  if (!opened || sinkGone) return tessaly::unexpected(failure("failed to finish the archive"));
  // Stricter than for entries: here even a warning is a failure.
  if (archive_write_close(zip) != ARCHIVE_OK) {
    return tessaly::unexpected(failure("failed to finish the archive"));
  }
  return {};
}

}  // namespace tessaly
