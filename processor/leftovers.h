// What a run of the service cut off leaves behind, removed at the next
// start: temporary files named "<prefix><pid>-<n>" (uploads in the inbox,
// replacements beside the files they replace), and the stored copies and
// records of uploads cut off before their document was catalogued.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "processor/archive_files.h"
#include "processor/document.h"

namespace tessaly::processor {

// Removes the entries of `dir` named "<prefix><pid>-..." whose process is
// gone (or is this one, which has only just started), logging each ("Removed
// leftover temporary file <path>"). A folder that cannot be read is skipped.
void RemoveLeftovers(const std::string& dir, std::string_view prefix);

// Removes the temporary files of replacements (ReplaceFile) that a gone
// process left in `dir`: entries named "<name>.tmp-<pid>-<n>", whatever the
// name. Only for folders that hold nothing but the service's own files.
void RemoveReplaceLeftovers(const std::string& dir);

// Whether the stored copy (or, for !isCopy, the record) `file` under the data
// root `baseDir` is one that nothing names: `doc` is the catalogued document
// with its ID (nullptr when there is none), which names only the copy and
// record where it keeps them, and a file of it elsewhere only while
// `ownInPlace` (its own copy or record is there: the other is never the last
// one); an ID in `spared` (a change under way, the trash) has its files left
// to their own recovery.
bool IsUnnamed(std::string_view baseDir, const ArchivedFile& file, bool isCopy, const Document* doc,
               bool ownInPlace, const std::set<std::string>& spared);

// Removes the stored copies and records under `baseDir` that IsUnnamed finds,
// `catalogued` giving the document of an ID (or nullptr), and flushes their
// folders; logs each ("Removed a stored copy that no document names: <path>")
// and then the counts. A file that cannot be removed is logged and left.
struct UnnamedRemoved {
  size_t copies = 0, records = 0;
};
UnnamedRemoved RemoveUnnamedFiles(const std::string& baseDir,
                                  const std::function<DocumentRef(std::string_view)>& catalogued,
                                  const std::set<std::string>& spared);

}  // namespace tessaly::processor
