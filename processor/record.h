// The Markdown record of a document, <data root>/records/<folder>/<ID>.md,
// where the folder is named for the document's category.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "processor/document.h"

namespace tessaly::processor {

// The folder name under records for a category: lower-cased (simple Unicode
// mapping), spaces, '/' and control characters turned into '-'; empty for
// "", "." and "..", meaning the records folder itself.
std::string sanitizeCategory(std::string_view cat);

// Where the record of a document with this ID and category lies under the
// data root `baseDir`.
std::string RecordPath(std::string_view baseDir, std::string_view category, std::string_view id);

// The record's text: title, ID, file name, category, time and stored copy,
// then the summary and the full text.
std::string RecordText(const Document& doc);

// Writes the record of `doc` at `path` (mode 0644 before the umask),
// creating its folder (0755 before the umask).
Status WriteRecord(const std::string& path, const Document& doc);

}  // namespace tessaly::processor
