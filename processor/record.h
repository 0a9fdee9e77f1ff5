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
// "", "." and "..", meaning the records folder itself. A name over 255
// bytes (the longest one name may be) is cut at a character boundary so
// that "-" and the first kCategoryHashDigits hex digits of the SHA-256 of
// the whole name follow it within 255 bytes; shorter names are never cut.
inline constexpr size_t kCategoryHashDigits = 12;
std::string sanitizeCategory(std::string_view cat);

// Where the record of a document with this ID and category lies under the
// data root `baseDir`.
std::string RecordPath(std::string_view baseDir, std::string_view category, std::string_view id);

// Where the record of `doc` lies under the data root `baseDir`: the path it
// records (RecordPath) when that names "<ID>.md" in this data root's records
// folders, else where RecordPath(baseDir, ...) puts it, as for an archive
// copied from another home or machine. Only a lexical look at the paths.
std::string RecordLocation(std::string_view baseDir, const Document& doc);

// The record's text: title, ID, file name, category, time and stored copy,
// then the summary and the full text.
std::string RecordText(const Document& doc);

// What the record text of the document with ID `id` holds, read back as
// RecordText wrote it: the ID, file name, category, processed time (to the
// second, as written), stored copy, summary and full text; the other fields
// are left empty. Where a field's text could also be read as the words that
// follow it, the reading with the shortest such field is taken (a summary
// holding "## Full Text" on a line of its own is read short). Fails with the
// reason for a text that is no such record.
Result<Document> ReadRecordText(std::string_view text, std::string_view id);

// Writes the record of `doc` at `path`, creating its folder (0755 before the
// umask) and replacing a record there as a whole (ReplaceFile, mode 0644
// before the umask): a reader, or the next start after a crash, finds the old
// record or the new one, never a part of either. Fails with the folder's or
// the file's error.
Status WriteRecord(const std::string& path, const Document& doc);

}  // namespace tessaly::processor
