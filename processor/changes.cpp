/*
 * Turns requests to edit, reanalyse, delete, restore or purge documents into Plans, and carries
 * these out one at a time through run or as a batch through runMany. A Plan holds the old and new
 * document plus a function that lays out files, so the runners need not know the kind of change.
 * The catalogue is the reference throughout: settle compares the files, trash and ledger with it,
 * which lets the same code complete a committed change, roll back a failed one and recover after a
 * crash. Changes that could not be settled wait in `unsettled`, from where the Resaver's steps and
 * later changes of the same ID pick them up.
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
#include "processor/ledger.h"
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
  // An empty ID or "." would name the folder itself, and a slash would lead out of it, so these
  // are refused before any path is built.
  return !id.empty() && !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         !HasControlCharacter(id);
}

bool Exists(const std::string& path) {
  // lstat does not follow a symbolic link, so a link whose target is missing still counts as
  // existing. A failed call of any sort reads as absent.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the file `from` to `to`, replacing a file there, and flushes both
// folders; succeeds with nothing to do when there is no file at `from`.
Status MoveFile(const std::string& from, const std::string& to) {
  // Treating a missing source as success makes the move repeatable: when a first try moved the
  // copy but failed on the record, the next try passes over the copy and goes on.
  if (!Exists(from)) return {};
  if (auto made = MakeDirs(DirName(to)); !made) return made;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return tessaly::unexpected(PosixError("rename", from, errno));
  }
  // The target folder is flushed first, so that the new name is on disk before the removal of the
  // old one is forced there.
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

// Whether a change of `old` into `next` touches nothing but the catalogue:
// the record stays where it is with the same text, and the ledger's row the
// same. Such a change needs no mark: the index alone holds it.
bool CatalogueOnly(const Document& old, const Document& next) {
  return old.RecordPath == next.RecordPath && old.IsExpense == next.IsExpense &&
         LedgerCells(old) == LedgerCells(next) && RecordText(old) == RecordText(next);
}

}  // namespace

// The journal and the trash are built from `baseDir`, not from the moved-from `root`. Members are
// initialised in the order the class declares them, so `baseDir` must stay declared before both.
Changes::Changes(std::string root, Catalogue& docs, Ledger& expenses, Claims& working,
                 Resaver& saves)
    : baseDir(std::move(root)),
      catalogue(docs),
      ledger(expenses),
      claimedIds(working),
      resaver(saves),
      journal(JoinPath({baseDir, "index", "changes"})),
      trash(JoinPath({baseDir, "trash"})) {}

ChangeResult<DocumentRef> Changes::current(std::string_view id,
                                           const Precondition& precondition) const {
  DocumentRef doc = catalogue.Get(id);
  if (!doc) return Refuse(ChangeFailure::kNotFound, "no document " + EscapeControl(id));
  if (precondition && !precondition(*doc)) {
    return Refuse(ChangeFailure::kPreconditionFailed, "document " + doc->ID + " has changed");
  }
  // Checked last, so an unknown ID or a stale version is reported as such, and still before any
  // mark or trash entry is named after the ID.
  if (!NamesAFile(doc->ID)) {
    return Refuse(ChangeFailure::kConflict,
                  "document ID " + EscapeControl(doc->ID) + " cannot name a file");
  }
  return doc;
}

ChangeResult<DocumentRef> Changes::trashed(std::string_view id) const {
  // The ID comes straight from the caller and is about to name a path. One that cannot name a file
  // cannot have an entry either, hence kNotFound rather than the kConflict that `current` gives.
  if (!NamesAFile(id)) {
    return Refuse(ChangeFailure::kNotFound, "no trash entry " + EscapeControl(id));
  }
  auto inTrash = trash.Get(id);
  // Two levels of result: the outer one fails when the trash could not be read, the inner one is
  // empty when it was read and has no such entry.
  if (!inTrash) return Failed("failed to read the trash", inTrash.error());
  if (!*inTrash) return Refuse(ChangeFailure::kNotFound, "no trash entry " + std::string(id));
  return (*inTrash)->doc;
}

ChangeResult<DocumentRef> Changes::Edit(std::string_view id, const DocumentEdit& edit,
                                        const Precondition& precondition) {
  // The function is called by run after it has claimed the ID, so the version that passes the
  // precondition is still the current one at the commit.
  return run(id, [&]() -> ChangeResult<Plan> {
    auto old = current(id, precondition);
    if (!old) return tessaly::unexpected(std::move(old.error()));
    // The edit works on a copy, because the old document is needed unchanged for the comparison in
    // `replacement` and for putting it back when the commit fails.
    auto next = std::make_shared<Document>(**old);
    // A field that is set but empty still overwrites: a `note` holding "" clears the note, while
    // an unset one keeps it.
    if (edit.category) next->Category = *edit.category;
    if (edit.summary) next->Summary = *edit.summary;
    if (edit.fullText) next->FullText = *edit.fullText;
    if (edit.isExpense) next->IsExpense = *edit.isExpense;
    if (edit.amount) next->Amount = *edit.amount;
    if (edit.vendor) next->Vendor = *edit.vendor;
    if (edit.date) next->Date = *edit.date;
    if (edit.filename) next->Filename = *edit.filename;
    if (edit.tags) next->Tags = *edit.tags;
    if (edit.note) next->Note = *edit.note;
    return replacement(*old, std::move(next));
  });
}

ChangeResult<DocumentRef> Changes::Reanalyze(std::string_view id, const Analyzer& analyzer,
                                             const Precondition& precondition) {
  return run(id, [&]() -> ChangeResult<Plan> {
    auto old = current(id, precondition);
    if (!old) return tessaly::unexpected(std::move(old.error()));
    const std::string copy = StoredCopy(baseDir, **old);
    // The type is taken from the copy's name, so an unsupported file is turned away before it is
    // opened or handed to the analyzer.
    const std::string_view mimeType = MediaTypeOf(copy);
    if (mimeType.empty()) {
      return Failed("failed to read stored copy",
                    Error("unsupported file type: " + ToLowerSimple(Extension(copy))));
    }
    auto file = FileReader::Open(copy);
    if (!file) return Failed("failed to read stored copy", file.error());
    // The claim is held during the whole analysis, so other changes of this ID wait until it has
    // ended.
    auto result = analyzer.Analyze(*file, mimeType);
    if (!result) return Failed(analyzer.FailureContext(), result.error());
    if (!result->Parsed) {
      return Refuse(ChangeFailure::kUnparsed, "the analysis reply held no result");
    }
    auto next = std::make_shared<Document>(**old);
    ApplyAnalysis(*next, *result);
    return replacement(*old, std::move(next));
  });
}

Changes::Plan Changes::replacement(const DocumentRef& old, std::shared_ptr<Document> next) const {
  // Derived from the new category before the ETags are compared, so the comparison sees the
  // document as it would be stored.
  next->RecordPath = RecordPath(baseDir, next->Category, next->ID);
  // Handing back the same pointer twice is what tells the runners that nothing changes, since they
  // compare pointers. An equal but separate copy would be marked and committed.
  if (ETagOf(*next) == ETagOf(*old)) return {.old = old, .next = old};  // nothing to change
  // Taken while `next` is still set: the move on the following line leaves it null.
  const std::string record = next->RecordPath;
  DocumentRef written = std::move(next);
  // Both record paths go into the mark, because either may turn out to be the stale one. For a
  // move from folder a to folder b, settling removes the record in a when the commit held, and the
  // one in b when it was rolled back.
  return {.old = old,
          .next = written,
          .kind = ChangeKind::kEdit,
          .records = {RecordLocation(baseDir, *old), record},
          .layOut = [record, written] { return WriteRecord(record, *written); },
          .layOutFailure = "failed to write record"};
}

ChangeResult<TrashEntry> Changes::Delete(std::string_view id, const Precondition& precondition) {
  // run answers with Plan::next, which is null for a deletion, so the entry for the caller is
  // carried out of the planning function through this variable.
  TrashEntry trashed;
  auto done = run(id, [&]() -> ChangeResult<Plan> {
    auto old = current(id, precondition);
    if (!old) return tessaly::unexpected(std::move(old.error()));
    auto plan = trashing(*old);
    if (plan) trashed = {*old, plan->deletedAt};
    return plan;
  });
  if (!done) return tessaly::unexpected(std::move(done.error()));
  return trashed;
}

ChangeResult<Changes::Plan> Changes::trashing(const DocumentRef& old) {
  auto inTrash = trash.Get(old->ID);
  if (!inTrash) return Failed("failed to read the trash", inTrash.error());
  if (*inTrash) {
    return Refuse(ChangeFailure::kConflict,
                  "the trash already holds a document with ID " + old->ID);
  }
  // The time is fixed once here, so the entry written to the trash and the one returned to the
  // caller agree.
  const TrashEntry trashed{old, Timestamp::Now()};
  // Leaving `next` null is what makes the runners remove the document from the catalogue.
  return Plan{.old = old,
              .kind = ChangeKind::kDelete,
              .layOut =
                  [this, trashed] {
                    const Document& doc = *trashed.doc;
                    const std::string copy = StoredCopy(baseDir, doc);
                    // The entry is written before the files move, because settleTrashed learns
                    // from it where the copy and record belong. Without an entry it would leave
                    // both where they are.
                    Status moved = trash.Write(trashed);
                    if (moved) moved = MoveFile(copy, trash.CopyOf(doc.ID, Extension(copy)));
                    if (moved)
                      moved = MoveFile(RecordLocation(baseDir, doc), trash.RecordOf(doc.ID));
                    return moved;
                  },
              .layOutFailure = "failed to move the document to the trash",
              .deletedAt = trashed.deletedAt};
}

std::vector<TrashEntry> Changes::ListTrash() const { return trash.List(); }

ChangeResult<DocumentRef> Changes::Restore(std::string_view id) {
  return run(id, [&]() { return restoring(id); });
}

ChangeResult<Changes::Plan> Changes::restoring(std::string_view id) {
  auto doc = trashed(id);
  if (!doc) return tessaly::unexpected(std::move(doc.error()));
  // Checked under the claim, so no other change of this ID can bring the document back between
  // this test and the commit.
  if (catalogue.Lookup((*doc)->Hash, (*doc)->ID).id) {
    return Refuse(ChangeFailure::kConflict,
                  "the archive holds a document with ID " + (*doc)->ID + " again");
  }
  // With `old` null, a rollback takes the document out of the catalogue again. The trash entry is
  // not removed while laying out: settleArchived does that after the commit, so a failed restore
  // still has an entry to return to.
  return Plan{.next = *doc,
              .kind = ChangeKind::kRestore,
              .layOut =
                  [this, doc = *doc] {
                    const std::string copy = StoredCopy(baseDir, *doc);
                    Status moved = MoveFile(trash.CopyOf(doc->ID, Extension(copy)), copy);
                    if (moved)
                      moved = MoveFile(trash.RecordOf(doc->ID), RecordLocation(baseDir, *doc));
                    return moved;
                  },
              .layOutFailure = "failed to move the document out of the trash"};
}

ChangeResult<void> Changes::Purge(std::string_view id) {
  auto done = run(id, [&]() -> ChangeResult<Plan> {
    auto doc = trashed(id);
    if (!doc) return tessaly::unexpected(std::move(doc.error()));
    // Both documents stay null and therefore equal, so run only calls `layOut`. Capturing the view
    // `id` is enough, since run calls the function before it returns.
    return Plan{.layOut = [this, id] { return trash.Purge(id); },
                .layOutFailure = "failed to remove the trash entry"};
  });
  if (!done) return tessaly::unexpected(std::move(done.error()));
  return {};
}

ChangeResult<DocumentRef> Changes::run(std::string_view id,
                                       const std::function<ChangeResult<Plan>()>& plan) {
  // Held until run returns, so planning, laying out, committing and settling form one unit for
  // this ID. takeOver depends on it too.
  Claims::Claim claim(claimedIds, std::string(id));
  auto planned = plan();
  if (!planned) return tessaly::unexpected(std::move(planned.error()));
  const Plan& change = *planned;
  // This compares pointers, not contents: true for an edit without effect (the same document
  // twice) and for a purge (both null).
  if (change.old == change.next) {
    // The catalogue stays as it is: there is nothing to mark or settle.
    if (change.layOut) {
      if (auto laid = change.layOut(); !laid) return Failed(change.layOutFailure, laid.error());
    }
    return change.next;
  }

  const DocumentRef& doc = change.next ? change.next : change.old;
  const JournalEntry own{.id = doc->ID, .kind = change.kind, .records = change.records};
  // Joined with earlier unsettled work before marking, because the mark is kept per ID: one that
  // named only this change would lose what the earlier one left.
  const JournalEntry entry = takeOver(own);
  // The mark comes before the first file is touched, so a crash from here on can be settled. If it
  // fails there are no files to put back, and run just returns.
  if (auto marked = journal.Mark(entry); !marked) {
    return Failed("failed to mark the change", marked.error());
  }
  if (auto laid = change.layOut(); !laid) {
    // The catalogue still holds the old state here, so settling moves the files back to it.
    undo(entry);
    return Failed(change.layOutFailure, laid.error());
  }
  if (auto done = commit(entry, own, change.old, change.next); !done) {
    return tessaly::unexpected(done.error());
  }
  return change.next;
}

ChangeResult<std::vector<ChangedDocument>> Changes::ChangeMany(const std::vector<std::string>& ids,
                                                               const ManyStep& step,
                                                               const Precondition& precondition) {
  return runMany(ids, [&](const std::string& id) -> ChangeResult<Plan> {
    auto old = current(id, precondition);
    if (!old) return tessaly::unexpected(std::move(old.error()));
    Result<DocumentRef> stepped = step(*old);
    if (!stepped) return Refuse(ChangeFailure::kConflict, stepped.error().text());
    DocumentRef next = std::move(*stepped);
    // A null document from `step` means the trash, and must be caught before the pointer is used
    // below.
    if (!next) return trashing(*old);
    if (next == *old) return Plan{.old = *old, .next = *old};
    // Copied because `replacement` sets the record path on the document it gets, and the one from
    // `step` may be shared.
    auto edited = std::make_shared<Document>(*next);
    return replacement(*old, std::move(edited));
  });
}

ChangeResult<std::vector<ChangedDocument>> Changes::RestoreMany(
    const std::vector<std::string>& ids) {
  return runMany(ids, [&](const std::string& id) { return restoring(id); });
}

ChangeResult<std::vector<ChangedDocument>> Changes::runMany(
    std::vector<std::string> ids,
    const std::function<ChangeResult<Plan>(const std::string&)>& plan) {
  // Claimed in one order, so that two changes of many never wait for each
  // other's claims.
  std::sort(ids.begin(), ids.end());
  // A repeated ID would make this call wait for a claim it holds itself. For example b, a, b
  // becomes a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::unique_ptr<Claims::Claim>> claims;
  claims.reserve(ids.size());
  for (const std::string& id : ids)
    claims.push_back(std::make_unique<Claims::Claim>(claimedIds, id));

  // Every document is planned before anything is touched: one refusal
  // refuses all.
  std::vector<Plan> plans;
  for (const std::string& id : ids) {
    auto planned = plan(id);
    if (!planned) return tessaly::unexpected(std::move(planned.error()));
    // Documents that stay as they are drop out here, so they are neither marked nor committed nor
    // listed in the answer.
    if (planned->old != planned->next) plans.push_back(std::move(*planned));
  }

  // What touches files is marked, then laid out; a failure undoes all of it.
  struct Marked {
    JournalEntry own, entry;
  };
  std::vector<Marked> marked;
  auto undoAll = [&] {
    for (const Marked& m : marked) undo(m.entry);
  };
  for (Plan& change : plans) {
    const DocumentRef& doc = change.next ? change.next : change.old;
    // Only the marking and laying out are skipped: the new version is still committed with the
    // others below.
    if (change.old && change.next && CatalogueOnly(*change.old, *change.next)) continue;
    const JournalEntry own{.id = doc->ID, .kind = change.kind, .records = change.records};
    const JournalEntry entry = takeOver(own);
    if (auto mark = journal.Mark(entry); !mark) {
      undoAll();
      return Failed("failed to mark the change", mark.error());
    }
    // Added before the laying out, so that undoAll also covers this document when its own files
    // were moved only in part.
    marked.push_back({own, entry});
    if (auto laid = change.layOut(); !laid) {
      undoAll();
      return Failed(change.layOutFailure, laid.error());
    }
  }

  // The change and its inverse are collected together. An edit puts the new version and would put
  // back the old; a deletion removes the ID and would put back the old; a restore puts the
  // document and would remove its ID.
  std::vector<DocumentRef> puts, putsBack;
  std::vector<std::string> removals, removalsBack;
  for (const Plan& change : plans) {
    const std::string& id = change.next ? change.next->ID : change.old->ID;
    if (change.next)
      puts.push_back(change.next);
    else
      removals.push_back(id);
    if (change.old)
      putsBack.push_back(change.old);
    else
      removalsBack.push_back(id);
  }
  if (Status saved = catalogue.CommitChange(std::move(puts), std::move(removals)); !saved) {
    const Status undone = catalogue.CommitChange(std::move(putsBack), std::move(removalsBack));
    for (const Marked& m : marked) {
      // If the undoing was not saved, the index on disk may not hold the old state yet, so the
      // marks must stay until it reaches this catalogue version.
      if (!undone) {
        settleLater(m.entry, catalogue.Version(), "undo a change of " + m.entry.id, undone.error());
      } else {
        undo(m.entry);
      }
    }
    return Failed("failed to save index", saved.error());
  }

  // The files of each, then the ledger once for all.
  std::map<std::string, DocumentRef> rows;
  std::vector<const Marked*> settled;
  Status firstFailure;
  for (const Marked& m : marked) {
    Status placed = settleFiles(m.own);
    if (placed && m.entry != m.own) placed = settleFiles(m.entry);
    if (!placed) {
      settleLater(m.entry, 0, "complete a change of " + m.entry.id, placed.error());
      // A Status is true as long as it holds no error, so this keeps the first failure and passes
      // over later ones.
      if (firstFailure) firstFailure = placed;
      // One document that cannot be settled does not hold up the others: it is left to the Resaver
      // and kept out of this ledger rewrite.
      continue;
    }
    // Null for a document that has left the archive, as the catalogue already holds the new state.
    rows[m.entry.id] = catalogue.Get(m.entry.id);
    settled.push_back(&m);
  }
  if (auto mirrored = ledger.Mirror(rows); !mirrored) {
    const Error failure("failed to rewrite the ledger", mirrored.error());
    // The files of these are in place, but their ledger rows are not, so their marks stay and the
    // retry settles both.
    for (const Marked* m : settled) {
      settleLater(m->entry, 0, "complete a change of " + m->entry.id, failure);
    }
    if (firstFailure) firstFailure = tessaly::unexpected(failure);
  } else {
    for (const Marked* m : settled) done(m->entry.id);
  }
  // Nothing is rolled back at this point, since the index already holds the change. The error
  // tells the caller that the rest is still to come.
  if (!firstFailure) {
    return Failed("the index holds the change, but it is completed only later",
                  firstFailure.error());
  }
  std::vector<ChangedDocument> changed;
  changed.reserve(plans.size());
  for (const Plan& change : plans) changed.push_back({change.old, change.next});
  return changed;
}

ChangeResult<void> Changes::commit(const JournalEntry& entry, const JournalEntry& own,
                                   const DocumentRef& old, const DocumentRef& next) {
  Status saved = next ? catalogue.Commit(next) : catalogue.Remove(entry.id);
  if (!saved) {
    // The catalogue takes the old state back; only once an index that holds
    // it is saved is the mark cleared, since the index decides at a start.
    const Status undone = old ? catalogue.Commit(old) : catalogue.Remove(entry.id);
    // Must follow the undoing above: settle reads the catalogue, and would otherwise complete the
    // change instead of reversing it.
    const Status settled = settle(entry);
    if (!undone) {
      // Waits for the version that contains the undoing. The other calls pass 0, as the index they
      // rely on is already saved.
      settleLater(entry, catalogue.Version(), "undo a change of " + entry.id, undone.error());
    } else if (!settled) {
      settleLater(entry, 0, "undo a change of " + entry.id, settled.error());
    } else {
      done(entry.id);
    }
    return Failed("failed to save index", saved.error());
  }
  // The change is answered by its own steps. What earlier changes of the ID
  // left, and this one took over, is settled with them when it can be, and
  // tried again later when it cannot: it never fails this change.
  if (auto settled = settle(own); !settled) {
    // Passes `entry`, not `own`, so the retry also covers what was taken over from earlier
    // changes.
    settleLater(entry, 0, "complete a change of " + entry.id, settled.error());
    return Failed("the index holds the change, but it is completed only later", settled.error());
  }
  if (entry != own) {
    if (auto settled = settle(entry); !settled) {
      settleLater(entry, 0, "complete an earlier change of " + entry.id, settled.error());
      return {};
    }
  }
  done(entry.id);
  return {};
}

// Goes by the catalogue, so it must be called only while that holds the old state: before the
// commit, or after the commit was undone.
void Changes::undo(const JournalEntry& entry) {
  if (auto settled = settle(entry); !settled) {
    settleLater(entry, 0, "undo a change of " + entry.id, settled.error());
    return;
  }
  done(entry.id);
}

void Changes::done(const std::string& id) {
  {
    std::lock_guard lock(unsettledMu);
    // Removed before the Resaver is told, so a step that starts in between finds nothing and ends.
    unsettled.erase(id);
  }
  resaver.Drop(id);
  // A failure is only logged: a mark that stays behind makes the next start settle the ID again,
  // which finds the files already in place.
  if (auto cleared = journal.Clear(id); !cleared) {
    Log("Failed to clear a change mark: " + EscapeControl(cleared.error().text()));
  }
}

void Changes::settleLater(const JournalEntry& entry, uint64_t version, std::string what,
                          const Error& failure) {
  {
    std::lock_guard lock(unsettledMu);
    // Stored before the retry is handed over, since the step looks its work up here. Overwriting
    // loses nothing, because takeOver has already joined the earlier entry into this one.
    unsettled[entry.id] = {entry, version};
  }
  // The Resaver keeps one step per ID, so this one replaces any that an
  // earlier change of the ID left; it settles whatever is left then.
  Resaver::Step step = [this, id = entry.id]() -> Status {
    // Looked up when the step runs rather than captured, so it works on the latest entry for the
    // ID. It is copied out so that the mutex is not held during file work.
    JournalEntry left;
    {
      std::lock_guard lock(unsettledMu);
      auto found = unsettled.find(id);
      if (found == unsettled.end()) return {};  // settled by a later change
      left = found->second.entry;
    }
    if (auto settled = settle(left); !settled) return settled;
    done(id);
    return {};
  };
  resaver.Retry(entry.id, std::move(what), failure, std::move(step), version);
}

JournalEntry Changes::takeOver(JournalEntry entry) {
  std::lock_guard lock(unsettledMu);
  auto found = unsettled.find(entry.id);
  if (found == unsettled.end()) return entry;
  const JournalEntry& earlier = found->second.entry;
  // As an edit, the settling would skip the stored copy and the trash. If an unfinished restore is
  // followed by an edit, the kind stays kRestore and the leftover trash entry is still removed.
  if (entry.kind == ChangeKind::kEdit) entry.kind = earlier.kind;
  // The new paths stay in front and the missing earlier ones follow: b, c joined with an earlier
  // a, b gives b, c, a.
  for (const std::string& path : earlier.records) {
    if (std::find(entry.records.begin(), entry.records.end(), path) == entry.records.end()) {
      entry.records.push_back(path);
    }
  }
  return entry;
}

Status Changes::settle(const JournalEntry& entry) {
  if (Status placed = settleFiles(entry); !placed) return placed;
  // The row comes last, once the files agree. The catalogue gives null for a document outside the
  // archive.
  if (auto mirrored = ledger.Mirror(entry.id, catalogue.Get(entry.id)); !mirrored) {
    return tessaly::unexpected(Error("failed to rewrite the ledger", mirrored.error()));
  }
  return {};
}

Status Changes::settleFiles(const JournalEntry& entry) {
  const DocumentRef doc = catalogue.Get(entry.id);
  // The catalogue picks the direction, not entry.kind. A kDelete mark whose document is still in
  // the catalogue brings the files back; once it is gone, the same mark finishes the move.
  return doc ? settleArchived(entry, *doc) : settleTrashed(entry);
}

Status Changes::settleArchived(const JournalEntry& entry, const Document& doc) {
  if (entry.kind != ChangeKind::kEdit) {
    const std::string copy = StoredCopy(baseDir, doc);
    // A copy already in its place is left alone, so repeating the settling does no harm.
    if (!Exists(copy)) {
      if (auto moved = MoveFile(trash.CopyOf(doc.ID, Extension(copy)), copy); !moved) {
        return moved;
      }
    }
  }
  const std::string record = RecordLocation(baseDir, doc);
  auto text = ReadFile(record);
  // An unreadable record counts as wrong too. After a deletion is rolled back the record is
  // written anew from the document here, not moved out of the trash.
  if (!text || *text != RecordText(doc)) {
    if (auto written = WriteRecord(record, doc); !written) return written;
  }
  // The right record is in place before the others go, so a failure in between leaves one too many
  // rather than none.
  Status removed = removeRecords(entry, doc.ID, record);
  if (entry.kind != ChangeKind::kEdit) {
    // Reached only when the stored copy did not have to be moved or was moved successfully, so the
    // entry does not go while its copy still needs rescuing.
    if (auto gone = trash.Remove(doc.ID); !gone && removed) removed = gone;
  }
  return removed;
}

Status Changes::settleTrashed(const JournalEntry& entry) {
  if (entry.kind == ChangeKind::kEdit) return {};
  auto inTrash = trash.Get(entry.id);
  if (!inTrash) return tessaly::unexpected(std::move(inTrash.error()));
  // Without an entry there is nothing to say where the files belong, so nothing is moved.
  if (!*inTrash) return {};
  const Document& was = *(*inTrash)->doc;
  const std::string copy = StoredCopy(baseDir, was);
  const std::string trashedCopy = trash.CopyOf(was.ID, Extension(copy));
  // Each file is moved only if the trash lacks it, which serves a deletion cut off halfway as well
  // as a restore being rolled back.
  if (!Exists(trashedCopy)) {
    if (auto moved = MoveFile(copy, trashedCopy); !moved) return moved;
  }
  if (!Exists(trash.RecordOf(was.ID))) {
    if (auto moved = MoveFile(RecordLocation(baseDir, was), trash.RecordOf(was.ID)); !moved) {
      return moved;
    }
  }
  // The trash holds its record: none is left among the records.
  return removeRecords(entry, was.ID, "");
}

Status Changes::removeRecords(const JournalEntry& entry, const std::string& id,
                              const std::string& keep) {
  const std::string records = JoinPath({baseDir, "records"});
  Status removed;
  for (const std::string& path : entry.records) {
    // Cleaned first because the tests below compare paths as text. For the ID x, records/x.md and
    // records/tax/x.md qualify, but records/a/b/x.md lies one folder too deep and is skipped.
    const std::string other = CleanPath(path);
    // Only a record of this document, in this data root.
    if (other == keep || BaseName(other) != id + ".md" ||
        !(DirName(other) == records || DirName(DirName(other)) == records)) {
      continue;
    }
    if (auto gone = RemoveFile(other); !gone && removed) removed = gone;
  }
  return removed;
}

// The catalogue must be loaded before this runs, or each marked document would look as if it had
// left the archive. No claims are taken, so it has to finish before other changes begin.
void Changes::Recover() {
  trash.RemoveLeftovers();
  RemoveReplaceLeftovers(JoinPath({baseDir, "index", "changes"}));
  for (const JournalEntry& entry : journal.List()) {
    // The ID read from a mark becomes part of paths, so it passes the same test as one from a
    // caller.
    if (!NamesAFile(entry.id)) continue;
    Log("Settling an interrupted change of " + entry.id);
    if (auto settled = settle(entry); !settled) {
      settleLater(entry, 0, "settle a change of " + entry.id, settled.error());
      continue;
    }
    done(entry.id);
  }
}

}  // namespace tessaly::processor
