// Whether a file looks whole, so that the watcher can hold back one whose
// writer has not written all of it yet: a PDF, PNG or JPEG by its last bytes;
// a HEIC/HEIF, TIFF or WebP file by the structure its first bytes lay out
// (its boxes, directories or RIFF length), which must lie within the file.
// Judgements of bytes, and a reader of a file's bytes. Safe to use from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::watcher {

// How many of a file's last bytes the judgement of a PDF, PNG or JPEG looks
// at, and how much padding may follow a HEIC/HEIF or WebP file's structure.
inline constexpr size_t kTailSize = 1024;
// How many bytes other than trailing padding may follow a PDF's %%EOF.
inline constexpr size_t kPdfSlack = 64;

// Whether `tail`, the last bytes of a file (the whole file when it is shorter
// than kTailSize), ends the way a whole file of `mediaType` ends, once the
// padding that some writers add (white space and NUL bytes) is passed over:
// "application/pdf" with %%EOF and at most kPdfSlack further bytes,
// "image/png" with the IEND chunk, "image/jpeg" with the end-of-image marker
// FF D9. Every other media type counts as whole.
bool EndLooksWhole(std::string_view mediaType, std::string_view tail);

// Reads `length` bytes of the file judged from `offset` on, fewer only where
// the file ends; fails as reading the file does.
using ReadAt = std::function<Result<std::string>(uint64_t offset, size_t length)>;

// Whether the file of `size` bytes and `mediaType`, read through `read`, looks
// whole: a PDF, PNG or JPEG by EndLooksWhole on its last kTailSize bytes;
// "image/heic" and "image/heif" when it begins with an `ftyp` box, its
// top-level boxes, one after the other, end at the file's end (a box of size
// 0 reaching it), and among them a `meta` box whose items (the images) lie
// within the file as its `iloc` box places them; "image/tiff" (classic or BigTIFF) when its chain
// of image directories, every value they point at, and every strip and tile lie within the file,
// and the chain ends; "image/webp" when the RIFF header's length ends at the file's end. Padding of
// at most kTailSize bytes may follow a HEIC/HEIF or WebP file. Every other media type counts as
// whole. Fails only when `read` does.
Result<bool> LooksWhole(std::string_view mediaType, uint64_t size, const ReadAt& read);

// LooksWhole for the file at `path`, its media type taken from the name's
// extension. Fails with "open <path>: ..." or "read <path>: ..." (a
// directory, for one) when its bytes cannot be read.
Result<bool> FileLooksWhole(const std::string& path);

}  // namespace tessaly::watcher
