// The changes under way. Before an edit, a re-analysis, a delete or a
// restore touches a file, it marks its document's ID here, in
// <data root>/index/changes/<ID>.json; once the stored copy, the record, the
// trash and the ledger agree with the index again, the mark goes. A start
// finds the marks of changes that a crash cut off, and each is settled with
// the index deciding: the document as the index holds it, or its absence,
// is what its files are made to agree with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::processor {

enum class ChangeKind { kEdit, kDelete, kRestore };

struct JournalEntry {
  std::string id;
  ChangeKind kind = ChangeKind::kEdit;
  // The record paths the change may leave behind (the old and the new place
  // of an edited record); only the one the index names is kept.
  std::vector<std::string> records;

  bool operator==(const JournalEntry&) const = default;
};

// Holds no state of its own: marks for different IDs may be set and cleared
// from several threads at once; one ID is changed by one thread at a time
// (the caller's claim on it).
class Journal {
 public:
  explicit Journal(std::string folder) : dir(std::move(folder)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Writes the mark for entry.id, flushed to disk (ReplaceFile), creating the
  // folder. Fails with the system's error; nothing may be touched then.
  Status Mark(const JournalEntry& entry);

  // Removes the mark for `id` and flushes the folder. Fails with the
  // system's error; the change is then settled again at the next start.
  Status Clear(std::string_view id);

  // Every mark, in no particular order. A mark that cannot be read is logged
  // and given as an edit of its ID with no records named.
  std::vector<JournalEntry> List() const;

 private:
  std::string pathOf(std::string_view id) const;

  const std::string dir;  // set once at construction
};

}  // namespace tessaly::processor
