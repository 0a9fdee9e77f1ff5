// The inbox's files in the trash: a file removed from the inbox lies in
// <data root>/trash/inbox-<16 hex digits>/ (its trash ID), which holds its
// entry (entry.json: its inbox name and when it was removed) and the file
// itself under the name "file", moved there by one rename. It leaves the
// trash by Restore, back into the inbox, or for good by Purge.
//
// Each move is whole across a crash: the entry is written first, then the
// file is renamed, then the folders are flushed; so at any moment the file
// lies in the inbox or in the trash, and an entry without its file (a move
// in that never happened, or a restore that did) is removed by Recover.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "processor/trash.h"

namespace tessaly::processor {

struct InboxTrashEntry {
  std::string id;    // "inbox-<16 lower-case hex digits>"
  std::string name;  // its name in the inbox when it was removed
  uint64_t size = 0;
  Timestamp deletedAt;
};

// Whether `id` has the form of an inbox file's trash ID.
bool IsInboxTrashId(std::string_view id);

// All operations may be called from several threads at once; the moves go
// one at a time.
class InboxTrash {
 public:
  // `inbox` and `trash` lie on one file system (both under the data root).
  InboxTrash(std::string inbox, std::string trash);
  InboxTrash(const InboxTrash&) = delete;
  InboxTrash& operator=(const InboxTrash&) = delete;

  // Moves the entry at `path` (one directly in an inbox, checked by the
  // caller; a symbolic link moves itself, never what it names) into the
  // trash under a new trash ID. Fails with the system's error ("rename
  // <path>: ..."), leaving the file where it was.
  Result<InboxTrashEntry> Take(const std::string& path);

  // Every entry that can be read, the most recently removed first.
  std::vector<InboxTrashEntry> List() const;

  // Moves the file of `id` back into the inbox under its name, or the first
  // free variant of it ("scan (1).pdf", ...), never over an entry that is
  // there. Gives the name it got. Fails with ENOENT when there is no such
  // entry (any `id` that is not a trash ID's form among them), EINVAL when
  // the entry's name is not one of an inbox file, else with the system's
  // error.
  Result<std::string> Restore(std::string_view id);

  // Removes the entry `id` and its file for good. Fails with ENOENT when
  // there is no such entry.
  Status Purge(std::string_view id);

  // For the start: removes the entries whose file is not in the trash.
  void Recover();

 private:
  std::string folderOf(std::string_view id) const;
  std::string fileOf(std::string_view id) const;

  // Set once at construction.
  const std::string inbox;
  const std::string dir;
  Trash folders;  // the same trash folder, for its purge and removal of folders

  std::mutex mu;  // held by each move, so that moves of one entry never interleave
};

}  // namespace tessaly::processor
