// The store: the archived copy of each document, <data root>/store/<ID><ext>,
// holding exactly the bytes that were hashed and analysed.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::processor {

// The media type for a file name's extension, compared after lower-casing:
// ".pdf" application/pdf, ".png" image/png, ".jpg" and ".jpeg" image/jpeg;
// empty for every other extension.
std::string_view MediaTypeOf(std::string_view path);

// Where the copy of a document with this ID and extension (lower-case, with
// its dot) lies under the data root `baseDir`.
std::string StorePath(std::string_view baseDir, std::string_view id, std::string_view ext);

}  // namespace tessaly::processor
