/*
 * Edits, reanalyses, deletes, restores and purges documents so that a change cut short can still
 * be completed or undone. Every change but a purge claims the ID, marks the journal, puts its
 * files in place and then has the catalogue save the index. The catalogue's state decides the
 * outcome: settle brings the files, the trash and the ledger in line with it, whichever way the
 * change went. The mark is cleared only after settle has succeeded. Until then a resaver step
 * carries the work on, and Recover does so for marks found at a start.
 */
#include "processor/changes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/leftovers.h"
#include "processor/record.h"
#include "processor/store.h"

namespace tessaly::processor {
namespace {

tessaly::unexpected<ChangeError> Refuse(ChangeFailure kind, std::string message) {
  return tessaly::unexpected(ChangeError{kind, Error(std::move(message))});
}

tessaly::unexpected<ChangeError> Failed(std::string_view context, Error cause) {
  return tessaly::unexpected(ChangeError{ChangeFailure::kFailed, Error(context, std::move(cause))});
}

// Whether `id` can name a file and a folder of its own: the journal's mark
// and the trash's entry are named after it.
bool NamesAFile(std::string_view id) {
  // A leading dot rules out "." and ".." along with hidden names, and a slash would lead into
  // another folder: "a-1" passes, "../a" and "a/b" do not.
  return !id.empty() && !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         !HasControlCharacter(id);
}

bool Exists(const std::string& path) {
  // A symbolic link counts as present even when its target is gone. Any failure of lstat reads as
  // absent, not only a missing path.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the file `from` to `to`, replacing a file there, and flushes both
// folders; succeeds with nothing to do when there is no file at `from`.
Status MoveFile(const std::string& from, const std::string& to) {
  // Success without a source lets settle repeat a move that an earlier attempt already made.
  if (!Exists(from)) return {};
  if (auto made = MakeDirs(DirName(to)); !made) return made;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return tessaly::unexpected(PosixError("rename", from, errno));
  }
  // The folder that gained the file is flushed before the one that lost it, to have the new name
  // on disk first.
  if (auto synced = SyncDirectoryOf(to); !synced) return synced;
  return SyncDirectoryOf(from);
}

// Removes `path` and flushes its folder; succeeds when it is gone already
// (or its folder is no folder).
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return tessaly::unexpected(PosixError("remove", path, errno));
  }
  return SyncDirectoryOf(path);
}

}  // namespace

// The journal and trash paths are built from baseDir because root has been moved away, so baseDir
// must be declared before both members in the class.
Changes::Changes(std::string root, Catalogue& docs, Ledger& expenses, const Analyzer& analysis,
                 Claims& working, Resaver& saves)
    : baseDir(std::move(root)),
      catalogue(docs),
      ledger(expenses),
      analyzer(analysis),
      ids(working),
      resaver(saves),
      journal(JoinPath({baseDir, "index", "changes"})),
      trash(JoinPath({baseDir, "trash"})) {}

// The common entry check of Edit, Reanalyze and Delete. They claim the ID first, so that the
// precondition is judged on the state the change starts from. An empty precondition accepts any
// state.
ChangeResult<DocumentRef> Changes::current(std::string_view id,
                                           const Precondition& precondition) const {
  DocumentRef doc = catalogue.Get(id);
  if (!doc) return Refuse(ChangeFailure::kNotFound, "no document " + EscapeControl(id));
  if (precondition && !precondition(*doc)) {
    return Refuse(ChangeFailure::kPreconditionFailed, "document " + doc->ID + " has changed");
  }
  if (!NamesAFile(doc->ID)) {
    return Refuse(ChangeFailure::kConflict,
                  "document ID " + EscapeControl(doc->ID) + " cannot name a file");
  }
  return doc;
}

ChangeResult<DocumentRef> Changes::Edit(std::string_view id, const DocumentEdit& edit,
                                        const Precondition& precondition) {
  Claims::Claim claim(ids, std::string(id));
  auto old = current(id, precondition);
  if (!old) return tessaly::unexpected(std::move(old.error()));
  // The change is made on a copy, since the catalogue hands the same document object to its
  // readers. A field absent from the edit keeps its value, while one that is present but empty
  // clears it.
  auto next = std::make_shared<Document>(**old);
  if (edit.category) next->Category = *edit.category;
  if (edit.summary) next->Summary = *edit.summary;
  if (edit.fullText) next->FullText = *edit.fullText;
  if (edit.isExpense) next->IsExpense = *edit.isExpense;
  if (edit.amount) next->Amount = *edit.amount;
  if (edit.vendor) next->Vendor = *edit.vendor;
  if (edit.date) next->Date = *edit.date;
  if (edit.filename) next->Filename = *edit.filename;
  return replace(*old, std::move(next));
}

ChangeResult<DocumentRef> Changes::Reanalyze(std::string_view id,
                                             const Precondition& precondition) {
  Claims::Claim claim(ids, std::string(id));
  auto old = current(id, precondition);
  if (!old) return tessaly::unexpected(std::move(old.error()));
  const std::string copy = StoredCopy(baseDir, **old);
  // The type comes from the stored copy's extension, not from its content, and an unknown one is
  // refused before the file is opened.
  const std::string_view mimeType = MediaTypeOf(copy);
  if (mimeType.empty()) {
    return Failed("failed to read stored copy",
                  Error("unsupported file type: " + ToLowerSimple(Extension(copy))));
  }
  auto file = FileReader::Open(copy);
  if (!file) return Failed("failed to read stored copy", file.error());
  auto result = analyzer.Analyze(*file, mimeType);
  if (!result) return Failed("Kimi analysis failed", result.error());
  // The fallback result would replace good fields with category "other" and a failure summary, so
  // the document is left as it was.
  if (!result->Parsed) {
    return Refuse(ChangeFailure::kUnparsed, "the analysis reply held no result");
  }
  // Only the analysis fields are replaced; the ID, hash and filename stay as they are in the copy.
  auto next = std::make_shared<Document>(**old);
  next->Category = std::move(result->Category);
  next->Summary = std::move(result->Summary);
  next->FullText = std::move(result->FullText);
  next->IsExpense = result->IsExpense;
  next->Amount = std::move(result->Amount);
  next->Vendor = std::move(result->Vendor);
  next->Date = std::move(result->Date);
  return replace(*old, std::move(next));
}

ChangeResult<DocumentRef> Changes::replace(const DocumentRef& old, std::shared_ptr<Document> next) {
  // The record's place depends on the category, so it is worked out anew before the comparison.
  // Equal tags end the change here, with no mark, record or index write.
  next->RecordPath = RecordPath(baseDir, next->Category, next->ID);
  if (ETagOf(*next) == ETagOf(*old)) return old;  // nothing to change

  // Both places are noted because settle keeps the one that the catalogue's document uses and
  // removes the other. Going from category "a" to "b", the record under "a" goes if the index is
  // saved, and the one under "b" if the change is undone.
  const JournalEntry entry =
      takeOver({.id = old->ID,
                .kind = ChangeKind::kEdit,
                .records = {RecordLocation(baseDir, *old), next->RecordPath}});
  // No file has been touched yet, so a failure here needs no undo.
  if (auto marked = journal.Mark(entry); !marked) {
    return Failed("failed to mark the change", marked.error());
  }
  if (auto written = WriteRecord(next->RecordPath, *next); !written) {
    undo(entry);
    return Failed("failed to write record", written.error());
  }
  DocumentRef committed = std::move(next);
  if (auto done = commit(entry, old, committed); !done) return tessaly::unexpected(done.error());
  return committed;
}

ChangeResult<TrashEntry> Changes::Delete(std::string_view id, const Precondition& precondition) {
  Claims::Claim claim(ids, std::string(id));
  auto old = current(id, precondition);
  if (!old) return tessaly::unexpected(std::move(old.error()));
  auto inTrash = trash.Get(id);
  if (!inTrash) return Failed("failed to read the trash", inTrash.error());
  // One ID has one place in the trash, so a second delete must not overwrite what lies there.
  if (*inTrash) {
    return Refuse(ChangeFailure::kConflict,
                  "the trash already holds a document with ID " + (*old)->ID);
  }

  const JournalEntry entry = takeOver({.id = (*old)->ID, .kind = ChangeKind::kDelete});
  if (auto marked = journal.Mark(entry); !marked) {
    return Failed("failed to mark the change", marked.error());
  }
  const TrashEntry trashed{*old, Timestamp::Now()};
  const std::string copy = StoredCopy(baseDir, **old);
  // The entry is written before any file moves, because settle reads the document from it to find
  // the files once the catalogue no longer holds it. If a step fails, the catalogue still has the
  // document, and undo brings the files back.
  Status moved = trash.Write(trashed);
  if (moved) moved = MoveFile(copy, trash.CopyOf(entry.id, Extension(copy)));
  if (moved) moved = MoveFile(RecordLocation(baseDir, **old), trash.RecordOf(entry.id));
  if (!moved) {
    undo(entry);
    return Failed("failed to move the document to the trash", moved.error());
  }
  if (auto done = commit(entry, *old, nullptr); !done) return tessaly::unexpected(done.error());
  return trashed;
}

std::vector<TrashEntry> Changes::ListTrash() const { return trash.List(); }

ChangeResult<DocumentRef> Changes::Restore(std::string_view id) {
  // Checked before the trash is asked, as no catalogue entry has been found for this ID yet and
  // trash paths are made from it.
  if (!NamesAFile(id))
    return Refuse(ChangeFailure::kNotFound, "no trash entry " + EscapeControl(id));
  Claims::Claim claim(ids, std::string(id));
  auto inTrash = trash.Get(id);
  if (!inTrash) return Failed("failed to read the trash", inTrash.error());
  if (!*inTrash) return Refuse(ChangeFailure::kNotFound, "no trash entry " + std::string(id));
  const DocumentRef doc = (*inTrash)->doc;
  if (catalogue.Lookup(doc->Hash, doc->ID).id) {
    return Refuse(ChangeFailure::kConflict,
                  "the archive holds a document with ID " + doc->ID + " again");
  }

  const JournalEntry entry = takeOver({.id = doc->ID, .kind = ChangeKind::kRestore});
  if (auto marked = journal.Mark(entry); !marked) {
    return Failed("failed to mark the change", marked.error());
  }
  const std::string copy = StoredCopy(baseDir, *doc);
  // The trash entry itself stays until settle removes it after the index is saved. If a move
  // fails, the catalogue still lacks the document, so undo puts the files back into the trash by
  // means of that entry.
  Status moved = MoveFile(trash.CopyOf(entry.id, Extension(copy)), copy);
  if (moved) moved = MoveFile(trash.RecordOf(entry.id), RecordLocation(baseDir, *doc));
  if (!moved) {
    undo(entry);
    return Failed("failed to move the document out of the trash", moved.error());
  }
  if (auto done = commit(entry, nullptr, doc); !done) return tessaly::unexpected(done.error());
  return doc;
}

ChangeResult<void> Changes::Purge(std::string_view id) {
  if (!NamesAFile(id))
    return Refuse(ChangeFailure::kNotFound, "no trash entry " + EscapeControl(id));
  Claims::Claim claim(ids, std::string(id));
  auto inTrash = trash.Get(id);
  if (!inTrash) return Failed("failed to read the trash", inTrash.error());
  if (!*inTrash) return Refuse(ChangeFailure::kNotFound, "no trash entry " + std::string(id));
  // The catalogue does not change, so this needs neither a journal mark nor an index write.
  if (auto purged = trash.Purge(id); !purged) {
    return Failed("failed to remove the trash entry", purged.error());
  }
  return {};
}

// Saves the index, then settles the files. A null `next` removes the document, and a null `old`
// means there was none before. An error does not always mean that the change was undone: when only
// settling fails, the index keeps the change and the rest follows later.
ChangeResult<void> Changes::commit(const JournalEntry& entry, const DocumentRef& old,
                                   const DocumentRef& next) {
  Status saved = next ? catalogue.Commit(next) : catalogue.Remove(entry.id);
  if (!saved) {
    // The catalogue takes the old state back; only once an index that holds
    // it is saved is the mark cleared, since the index decides at a start.
    const Status undone = old ? catalogue.Commit(old) : catalogue.Remove(entry.id);
    // Runs even when the second save failed, since memory holds the old state again either way and
    // settle goes by memory.
    const Status settled = settle(entry);
    if (!undone) {
      Log("Failed to undo a change of " + entry.id + ": " + EscapeControl(undone.error().text()));
      // The index on disk may not hold the old state yet, so the mark must outlast the wait. If
      // the change made version 8 and its undoing version 9, the step waits for a save that holds
      // 9 or later.
      settleLater(entry, catalogue.Version(), "undo a change of " + entry.id, nullptr);
    } else if (!settled) {
      settleLater(entry, 0, "undo a change of " + entry.id, &settled.error());
    } else if (auto cleared = journal.Clear(entry.id); !cleared) {
      Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
    }
    return Failed("failed to save index", saved.error());
  }
  if (auto settled = settle(entry); !settled) {
    settleLater(entry, 0, "complete a change of " + entry.id, &settled.error());
    return Failed("the index holds the change, but it is completed only later", settled.error());
  }
  // A mark that stays behind is harmless to the result: the next start settles it again and finds
  // the files in place.
  if (auto cleared = journal.Clear(entry.id); !cleared) {
    Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
  }
  return {};
}

// For failures before the catalogue was changed: settle then works towards the old state, so
// nothing has to be reversed step by step.
void Changes::undo(const JournalEntry& entry) {
  if (auto settled = settle(entry); !settled) {
    settleLater(entry, 0, "undo a change of " + entry.id, &settled.error());
    return;
  }
  if (auto cleared = journal.Clear(entry.id); !cleared) {
    Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
  }
}

// Version 0 stands for no wait, as Catalogue::Saved holds for it at once. The step captures
// `this`, so this object must outlive the steps it hands to the resaver.
void Changes::settleLater(const JournalEntry& entry, uint64_t version, std::string what,
                          const Error* failure) {
  {
    std::lock_guard lock(unsettledMu);
    // One slot per ID: a later change replaces the earlier entry, and a step already waiting then
    // finds the newer one.
    unsettled[entry.id] = {entry, version};
  }
  Resaver::Step step = [this, id = entry.id]() -> Status {
    Unsettled left;
    {
      std::lock_guard lock(unsettledMu);
      auto found = unsettled.find(id);
      if (found == unsettled.end()) return {};  // settled by another step
      // Copied out so that the file work below runs without the lock.
      left = found->second;
    }
    // A later change took it over, and waits for a later save in a step of
    // its own.
    if (!catalogue.Saved(left.version)) return {};
    if (auto settled = settle(left.entry); !settled) return settled;
    {
      std::lock_guard lock(unsettledMu);
      unsettled.erase(id);
    }
    if (auto cleared = journal.Clear(id); !cleared) {
      Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
    }
    return {};
  };
  // With a failure, settling was already tried and is to be retried; without one, it first has to
  // wait for the index save.
  if (failure) {
    resaver.Retry(entry.id, std::move(what), *failure, std::move(step));
  } else {
    resaver.After(version, entry.id, std::move(what), std::move(step));
  }
}

// Merges what an unsettled change of the same ID still has to do into the new entry. It must run
// before Mark, so that the one mark for the ID covers both.
JournalEntry Changes::takeOver(JournalEntry entry) {
  std::lock_guard lock(unsettledMu);
  auto found = unsettled.find(entry.id);
  if (found == unsettled.end()) return entry;
  const JournalEntry& earlier = found->second.entry;
  // An edit takes the earlier kind because settle leaves the trash alone for kEdit. An edit after
  // an unsettled restore thus stays a restore, and the copy is still fetched from the trash.
  if (entry.kind == ChangeKind::kEdit) entry.kind = earlier.kind;
  for (const std::string& path : earlier.records) {
    if (std::find(entry.records.begin(), entry.records.end(), path) == entry.records.end()) {
      entry.records.push_back(path);
    }
  }
  return entry;
}

// Can be repeated after a partial run, as each step first checks what is already in place. The
// kind tells only whether the trash is involved; the direction comes from whether the catalogue
// holds the document.
Status Changes::settle(const JournalEntry& entry) {
  const DocumentRef doc = catalogue.Get(entry.id);
  if (doc) {
    // The document is in the archive: so are its files.
    if (entry.kind != ChangeKind::kEdit) {
      const std::string copy = StoredCopy(baseDir, *doc);
      if (!Exists(copy)) {
        if (auto moved = MoveFile(trash.CopyOf(doc->ID, Extension(copy)), copy); !moved) {
          return moved;
        }
      }
    }
    const std::string record = RecordLocation(baseDir, *doc);
    auto text = ReadFile(record);
    // Also restores an edit undone within one category, where the new record had overwritten the
    // old one at the same path.
    if (!text || *text != RecordText(*doc)) {
      if (auto written = WriteRecord(record, *doc); !written) return written;
    }
    const std::string records = JoinPath({baseDir, "records"});
    for (const std::string& path : entry.records) {
      // The paths come from the journal, so only records/ID.md and records/folder/ID.md are
      // accepted for removal. The current record is written by now, so the document is not left
      // without one.
      const std::string other = CleanPath(path);
      // Only another record of this document, in this data root.
      if (other == record || BaseName(other) != doc->ID + ".md" ||
          !(DirName(other) == records || DirName(DirName(other)) == records)) {
        continue;
      }
      if (auto removed = RemoveFile(other); !removed) return removed;
    }
    if (entry.kind != ChangeKind::kEdit) {
      // Last of the file steps, so that a failure above leaves the trash entry for the next
      // attempt.
      if (auto removed = trash.Remove(doc->ID); !removed) return removed;
    }
  } else if (entry.kind != ChangeKind::kEdit) {
    // The document is in the trash: so are its files.
    auto inTrash = trash.Get(entry.id);
    if (!inTrash) return tessaly::unexpected(std::move(inTrash.error()));
    // Without an entry the old places are unknown, so only the ledger is left to do.
    if (*inTrash) {
      const Document& was = *(*inTrash)->doc;
      const std::string copy = StoredCopy(baseDir, was);
      const std::string trashedCopy = trash.CopyOf(was.ID, Extension(copy));
      // A file already in the trash is kept, since MoveFile would replace it.
      if (!Exists(trashedCopy)) {
        if (auto moved = MoveFile(copy, trashedCopy); !moved) return moved;
      }
      if (!Exists(trash.RecordOf(was.ID))) {
        if (auto moved = MoveFile(RecordLocation(baseDir, was), trash.RecordOf(was.ID)); !moved) {
          return moved;
        }
      }
    }
  }
  // Reached by every kind of change; a null document tells the ledger that the archive holds none
  // with this ID.
  if (auto mirrored = ledger.Mirror(entry.id, doc); !mirrored) {
    return tessaly::unexpected(Error("failed to rewrite the ledger", mirrored.error()));
  }
  return {};
}

// Meant for a start, with the index loaded: the catalogue then shows which side of the save each
// interrupted change had reached. One that cannot be settled is handed to the resaver and does not
// hold up the others.
void Changes::Recover() {
  trash.RemoveLeftovers();
  RemoveReplaceLeftovers(JoinPath({baseDir, "index", "changes"}));
  for (const JournalEntry& entry : journal.List()) {
    if (!NamesAFile(entry.id)) continue;
    Log("Settling an interrupted change of " + entry.id);
    if (auto settled = settle(entry); !settled) {
      settleLater(entry, 0, "settle a change of " + entry.id, &settled.error());
      continue;
    }
    if (auto cleared = journal.Clear(entry.id); !cleared) {
      Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
    }
  }
}

}  // namespace tessaly::processor
