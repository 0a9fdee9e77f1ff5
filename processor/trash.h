// The trash, <data root>/trash: a folder per deleted document, trash/<ID>/,
// holding its catalogue entry as it was (entry.json: the time it was
// deleted and the document's JSON form), its stored copy (<ID><ext>) and its
// record (<ID>.md). Nothing leaves the trash for good but by Purge. The
// folders whose names begin with kInboxTrashPrefix hold files removed from
// the inbox instead (processor/inbox_trash.h); List leaves them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "processor/document.h"

namespace tessaly::processor {

inline constexpr std::string_view kInboxTrashPrefix = "inbox-";

struct TrashEntry {
  DocumentRef doc;  // the catalogue entry as it was
  Timestamp deletedAt;
};

// Holds no state of its own: entries for different IDs may be used from
// several threads at once; one ID is changed by one thread at a time (the
// caller's claim on it).
class Trash {
 public:
  explicit Trash(std::string folder) : dir(std::move(folder)) {}
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Where a trashed document's files lie: its folder, its stored copy with
  // the extension `ext` (lower-case, with its dot), its record.
  std::string FolderOf(std::string_view id) const;
  std::string CopyOf(std::string_view id, std::string_view ext) const;
  std::string RecordOf(std::string_view id) const;

  // The entry for `id`; nothing when the trash holds none. Fails when its
  // entry file cannot be read or decoded.
  Result<std::optional<TrashEntry>> Get(std::string_view id) const;

  // Every entry that can be read, the most recently deleted first.
  std::vector<TrashEntry> List() const;

  // Creates the folder for entry.doc's ID and writes its entry file
  // (ReplaceFile), flushed with the folder. The files are moved in by the
  // caller.
  Status Write(const TrashEntry& entry);

  // Removes the folder for `id` with everything in it (a restored document's
  // entry). Succeeds when there is none.
  Status Remove(std::string_view id);

  // Removes the entry for `id` for good: its folder is renamed to a hidden
  // name at once (so that it is gone from Get and List even if the removal
  // is cut off), then removed. Fails with the system's error (ENOENT when
  // there is no such entry).
  Status Purge(std::string_view id);

  // For the start: removes the folders that a cut-off Purge left, and the
  // temporary files of entry writes.
  void RemoveLeftovers() const;

 private:
  const std::string dir;  // set once at construction
};

}  // namespace tessaly::processor
