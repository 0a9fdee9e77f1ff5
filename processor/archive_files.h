// The stored copies and records that lie on disk under a data root, found by
// their names: store/<ID><ext> and records/<ID>.md or
// records/<folder>/<ID>.md, where the ID is 12 lower-case hex digits. What
// the files say is for their readers; this only finds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::processor {

// The document ID a stored copy's or record's name begins with: 12
// lower-case hex digits, then the end of the name or a '.'; empty for any
// other name.
std::string IdOfArchivedName(std::string_view name);

struct ArchivedFile {
  std::string id;
  std::string path;
  int64_t modified = 0;  // its modification time, in nanoseconds since 1970
};

// The files directly in <baseDir>/store whose names begin with an ID, but
// the temporary files of replacements; in no particular order. A folder
// that cannot be read gives nothing.
std::vector<ArchivedFile> ListStoredCopies(const std::string& baseDir);

// The files named "<ID>.md" in <baseDir>/records and in its folders (hidden
// ones left out); in no particular order.
std::vector<ArchivedFile> ListRecords(const std::string& baseDir);

}  // namespace tessaly::processor
