// The temporary files that a run of the service cut off leaves behind: files
// named "<prefix><pid>-<n>" (uploads in the inbox, replacements beside the
// files they replace), removed at the next start.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::processor {

// Removes the entries of `dir` named "<prefix><pid>-..." whose process is
// gone (or is this one, which has only just started), logging each ("Removed
// leftover temporary file <path>"). A folder that cannot be read is skipped.
void RemoveLeftovers(const std::string& dir, std::string_view prefix);

// Removes the temporary files of replacements (ReplaceFile) that a gone
// process left in `dir`: entries named "<name>.tmp-<pid>-<n>", whatever the
// name. Only for folders that hold nothing but the service's own files.
void RemoveReplaceLeftovers(const std::string& dir);

}  // namespace tessaly::processor
