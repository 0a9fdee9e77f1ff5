// Whether a file's last bytes look like the end of a whole PDF, PNG or JPEG
// file, so that the watcher can hold back one whose writer has not written all
// of it yet. Only the tail is looked at: a judgement of the bytes, and a
// reader of a file's tail. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::watcher {

// How many of a file's last bytes the judgement looks at.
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

// EndLooksWhole for the file at `path`, its media type taken from the name's
// extension, reading only its last kTailSize bytes. Fails with "open <path>:
// ..." or "read <path>: ..." (a directory, for one) when the tail cannot be
// read.
Result<bool> FileEndLooksWhole(const std::string& path);

}  // namespace tessaly::watcher
