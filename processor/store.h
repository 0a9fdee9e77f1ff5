// The store: the archived copy of each document, <data root>/store/<ID><ext>,
// holding exactly the bytes that were hashed and analysed.
#pragma once

#include <string>
#include <string_view>

#include "processor/document.h"

namespace tessaly::processor {

// The media type for a file name's extension, compared after lower-casing:
// ".pdf" application/pdf, ".png" image/png, ".jpg" and ".jpeg" image/jpeg,
// ".heic" image/heic, ".heif" image/heif, ".tif" and ".tiff" image/tiff,
// ".webp" image/webp; empty for every other extension.
std::string_view MediaTypeOf(std::string_view path);

// Where the copy of a document with this ID and extension (lower-case, with
// its dot) lies under the data root `baseDir`.
std::string StorePath(std::string_view baseDir, std::string_view id, std::string_view ext);

// Where the stored copy of `doc` lies under the data root `baseDir`: the
// path it records (PDFPath) when that names a file directly in this store,
// else the copy of its ID and its recorded extension (lower-cased) in this
// store, as for an archive copied from another home or machine. Only a
// lexical look at the paths.
std::string StoredCopy(std::string_view baseDir, const Document& doc);

}  // namespace tessaly::processor
