/*
 * Opens an archive, recovers what an earlier run left unfinished, and then hands calls on to the
 * piece that does the work. The start has a fixed order: stray files are cleared or the catalogue
 * is rebuilt, interrupted changes are settled, and only then are ledger, knowledge and thumbnails
 * given the resulting list. Calls that change documents run in the pipeline or in `changes` first
 * and, on success, go through tell, which informs the knowledge, the thumbnails and the observer.
 * Several pieces call back through lambdas that hold `this`, so the order in which members are
 * made and stopped matters.
 */
#include "processor/processor.h"

#include <dirent.h>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/archive_files.h"
#include "processor/journal.h"
#include "processor/leftovers.h"

namespace tessaly::processor {

Result<std::unique_ptr<Processor>> Processor::Open(Settings settings) {
  if (settings.baseDir.empty()) return Fail("no data root given");
  // Checked before construction, because the constructor dereferences the analyzer to build the
  // pipeline.
  if (!settings.analyzer) return Fail("no analysis service given");
  std::unique_ptr<Processor> proc(new Processor(std::move(settings)));
  if (const Status& journal = proc->catalogue.Loaded().journal; !journal) {
    return tessaly::unexpected(journal.error());
  }
  // rebuildOrTidy has to run before changes.Recover: it reads the journal of changes under way to
  // know whose files to spare. The ledger and the knowledge come after both, so that they work
  // from the settled list of documents.
  proc->removeLeftovers();
  proc->rebuildOrTidy();
  proc->changes.Recover();
  proc->inboxTrash.Recover();
  proc->ledger.Recover(proc->catalogue.List());
  if (proc->knowledge) proc->knowledge->LearnArchive(proc->catalogue.List());
  // A journal found at start is rewritten into the index before the service
  // serves, so the index file is current again; the journal keeps the
  // changes should that fail.
  const IndexLoad& load = proc->catalogue.Loaded();
  // An index that could not be read is left alone here; saving over it is the business of
  // rebuildOrTidy. A missing index with two journal records is saved, a readable one with none is
  // not.
  if (load.journalRecords > 0 && load.index != IndexLoad::File::kUnreadable) {
    if (Status saved = proc->catalogue.Save(); !saved) {
      Log("Failed to rewrite the index: " + EscapeControl(saved.error().text()) +
          "; the journal holds the changes");
    }
  }
  proc->catalogue.StartRewriting();
  if (proc->makesThumbnails) {
    std::vector<std::string> ids;
    for (const DocumentRef& doc : proc->catalogue.List()) ids.push_back(doc->ID);
    proc->thumbnails.Start(std::move(ids));
  }
  proc->scrubber.Start();
  return proc;
}

// Members are made in the order the class declares them, whatever the order of this list.
// `baseDir` must stay first: the paths below are built from the member, since settings.baseDir has
// been moved from by then. The lambdas may name members made later because they only run when
// called.
Processor::Processor(Settings settings)
    : baseDir(std::move(settings.baseDir)),
      analyzer(std::move(settings.analyzer)),
      model(std::move(settings.model)),
      builtin(std::move(settings.builtin)),
      knowledge(std::move(settings.knowledge)),
      // The resaver is made before any save can happen.
      catalogue(
          JoinPath({baseDir, "index", "master.json"}), [this] { resaver.Saved(); },
          settings.dateOrder),
      ledger(JoinPath({baseDir, "exports", "expenses.csv"}),
             JoinPath({baseDir, "index", "ledger-pending"})),
      uploads(JoinPath({baseDir, "inbox"})),
      resaver(catalogue, claimedIds, settings.resave),
      pipeline(baseDir, catalogue, ledger, uploads, *analyzer, claimedIds, resaver),
      changes(baseDir, catalogue, ledger, claimedIds, resaver),
      inboxTrash(JoinPath({baseDir, "inbox"}), JoinPath({baseDir, "trash"})),
      makesThumbnails(settings.thumbnails),
      thumbnails(JoinPath({baseDir, "cache", "thumbs"}),
                 [this](std::string_view id) -> std::optional<std::string> {
                   // Looked up when the thumbnail is made, not when it was queued, so a document
                   // that has left the catalogue meanwhile gives nothing to draw from.
                   const DocumentRef doc = catalogue.Get(id);
                   if (!doc) return std::nullopt;
                   return StoredCopy(baseDir, *doc);
                 }),
      reanalysis(
          [this](const std::string& id) -> Status {
            // Goes through the public method, so a queued analysis is told to the knowledge and
            // the observer like a direct one. The queue keeps only the error; the kind of failure
            // is dropped.
            auto done = ReanalyzeDocument(id);
            if (!done) return tessaly::unexpected(std::move(done.error().error));
            return {};
          },
          [this] {
            // Tested at each call, because the observer is still empty when the queue is built and
            // may never be set.
            if (statusObserver) statusObserver();
          }),
      scrubber(baseDir, catalogue, std::move(settings.scrub)) {}

// The stops run in the body, while the members still exist. Afterwards members go in reverse order
// of declaration, so the resaver is gone before the catalogue is.
Processor::~Processor() {
  scrubber.Stop();
  resaver.Stop();
  // A rewrite tells the resaver, which is made after the catalogue.
  catalogue.Stop();
}

void Processor::removeLeftovers() {
  RemoveLeftovers(JoinPath({baseDir, "inbox"}), kUploadPrefix);
  // The index's temporary files lie beside the file it names.
  const std::string index = FollowLinks(JoinPath({baseDir, "index", "master.json"}));
  // With master.json a link to /data/a.json, this looks in /data for a.json followed by the infix,
  // not in the index folder.
  RemoveLeftovers(DirName(index), std::string(BaseName(index)) + std::string(kReplaceTempInfix));
  RemoveLeftovers(JoinPath({baseDir, "index"}), "journal" + std::string(kReplaceTempInfix));
  const std::string ledgerFile = FollowLinks(JoinPath({baseDir, "exports", "expenses.csv"}));
  RemoveLeftovers(DirName(ledgerFile),
                  std::string(BaseName(ledgerFile)) + std::string(kReplaceTempInfix));
  // The records folders hold nothing but records.
  const std::string records = JoinPath({baseDir, "records"});
  RemoveReplaceLeftovers(records);
  if (DIR* stream = ::opendir(records.c_str())) {
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      // Only entries known to be regular files are passed over. Some file systems report no type
      // (DT_UNKNOWN), and folders there must still be visited. Names are gathered first and the
      // stream closed, so no subfolder is worked on while this one is being read.
      if (name != "." && name != ".." && entry->d_type != DT_REG) folders.emplace_back(name);
    }
    ::closedir(stream);
    for (const std::string& folder : folders) RemoveReplaceLeftovers(JoinPath({records, folder}));
  }
}

void Processor::WaitThumbnails() {
  if (makesThumbnails) thumbnails.WaitIdle();
}

void Processor::rebuildOrTidy() {
  const IndexLoad& load = catalogue.Loaded();
  std::vector<IndexJournalRecord> journalled;
  if (load.index != IndexLoad::File::kRead) {
    // A journal that cannot be read has ended the start already.
    if (auto reading = ReadIndexJournal(JoinPath({baseDir, "index", "journal"}))) {
      journalled = std::move(reading->records);
    }
  }
  // The last argument tells whether the journal reaches back to its first record: one that starts
  // at sequence 1 gives true, one that starts at 5, or an empty one, gives false.
  const std::optional<std::string> reason =
      RebuildReason(load, !ListStoredCopies(baseDir).empty() || !ListRecords(baseDir).empty(),
                    !journalled.empty() && journalled.front().sequence == 1);
  if (!reason) {
    // Nothing is removed from an archive whose index is missing: what its
    // files hold is all there is.
    if (load.index == IndexLoad::File::kMissing && journalled.empty()) return;
    // Documents in the trash or in the middle of a change may be absent from the catalogue while
    // their files still matter. Looking them up there would make those files seem unnamed and have
    // them removed, so their IDs are collected here.
    std::set<std::string> spared;
    for (const JournalEntry& entry : Journal(JoinPath({baseDir, "index", "changes"})).List()) {
      spared.insert(entry.id);
    }
    for (const TrashEntry& entry : changes.ListTrash()) spared.insert(entry.doc->ID);
    RemoveUnnamedFiles(
        baseDir, [this](std::string_view id) { return catalogue.Get(id); }, spared);
    return;
  }
  RebuiltCatalogue made = RebuildCatalogue(baseDir, Replay(journalled), *reason);
  LogRebuild(made.report);
  // The documents enter the catalogue before the index is written, and Save is tried only if that
  // worked. A failure is logged and does not stop the start; the report is kept either way.
  Status saved = catalogue.CommitChange(std::move(made.docs), {});
  if (saved) saved = catalogue.Save();
  if (!saved) {
    Log("Failed to save the rebuilt catalogue: " + EscapeControl(saved.error().text()));
  }
  rebuilt = std::move(made.report);
}

// Assigned without a lock, while tell reads it on whichever thread made a change. That is why it
// has to be set before other threads use the processor.
void Processor::SetObserver(DocumentObserver told) { observer = std::move(told); }

void Processor::SetStatusObserver(std::function<void()> told) { statusObserver = std::move(told); }

ChangeResult<size_t> Processor::ReanalyzeLater(const std::vector<std::string>& ids,
                                               const Precondition& precondition) {
  // The whole list is checked before anything is queued. The precondition is not kept for later:
  // the queue calls ReanalyzeDocument without one, so a document edited while it waits is still
  // analysed.
  for (const std::string& id : ids) {
    const DocumentRef doc = catalogue.Get(id);
    if (!doc) {
      return tessaly::unexpected(
          ChangeError{ChangeFailure::kNotFound, Error("no document " + EscapeControl(id))});
    }
    if (precondition && !precondition(*doc)) {
      return tessaly::unexpected(ChangeError{ChangeFailure::kPreconditionFailed,
                                             Error("document " + doc->ID + " has changed")});
    }
  }
  return reanalysis.Add(ids);
}

ReanalysisState Processor::Reanalysis() const { return reanalysis.State(); }

void Processor::tell(std::string_view id, DocumentChange::Kind kind) {
  if (id.empty()) return;
  // The knowledge gets what the catalogue holds at this moment, which is nullptr for a document
  // just removed. It and the thumbnails come before the observer, so both have been informed when
  // the observer runs.
  if (knowledge) knowledge->Know(id, catalogue.Get(id));
  // Restored documents count as added and are asked for again too; edits and second analyses ask
  // for no thumbnail.
  if (makesThumbnails && kind == DocumentChange::Kind::kAdded) thumbnails.Make(id);
  if (observer) observer({.id = std::string(id), .kind = kind});
}

Status Processor::ProcessFile(const std::string& path) {
  Result<Archived> archived = pipeline.ProcessFile(path);
  if (!archived) return tessaly::unexpected(std::move(archived.error()));
  // A document whose index save failed is told as well, since it is not a duplicate and is already
  // being served. A run that ended as a duplicate added nothing, so nothing is told.
  if (!archived->duplicate) tell(archived->id, DocumentChange::Kind::kAdded);
  return {};
}

Result<std::unique_ptr<Upload>> Processor::CreateUpload(std::string_view filename) {
  return uploads.Create(filename);
}

Result<Archived> Processor::ProcessUpload(Upload& upload) {
  Result<Archived> archived = pipeline.ProcessUpload(upload);
  if (archived && !archived->duplicate) tell(archived->id, DocumentChange::Kind::kAdded);
  return archived;
}

std::vector<FailedUpload> Processor::TakeFailedUploads() { return uploads.TakeFailed(); }

DocumentRef Processor::GetDocument(std::string_view id) const { return catalogue.Get(id); }

std::vector<DocumentRef> Processor::ListDocuments() const { return catalogue.List(); }

std::shared_ptr<const DocumentJson> Processor::GetDocumentJson(std::string_view id) const {
  return catalogue.GetJson(id);
}

std::vector<std::shared_ptr<const DocumentJson>> Processor::ListDocumentJson() const {
  return catalogue.ListJson();
}

std::optional<std::vector<DocumentRef>> Processor::Search(
    std::string_view query, const std::function<bool()>& abandoned) const {
  return catalogue.Search(query, abandoned);
}

Status Processor::saveIndex() { return catalogue.Save(); }

Status Processor::saveIndexIfJournaled() { return catalogue.SaveIfJournaled(); }

Status Processor::SyncLedger() { return ledger.Sync(); }

const IndexLoad& Processor::IndexLoaded() const { return catalogue.Loaded(); }

FindResult Processor::Find(const FindRequest& request) const { return catalogue.Find(request); }

ChangeResult<DocumentRef> Processor::EditDocument(std::string_view id, const DocumentEdit& edit,
                                                  const Precondition& precondition) {
  ChangeResult<DocumentRef> edited = changes.Edit(id, edit, precondition);
  if (edited) tell(id, DocumentChange::Kind::kChanged);
  return edited;
}

ChangeResult<DocumentRef> Processor::ReanalyzeDocument(std::string_view id,
                                                       const Precondition& precondition,
                                                       AnalysisChoice with) {
  // Never nullptr, as Open refuses settings without an analyzer. The other two may be missing and
  // are checked before `changes` is called, so a refusal leaves the document untouched.
  const Analyzer* chosen = analyzer.get();
  if (with == AnalysisChoice::kModel) {
    chosen = model.get();
    if (chosen == nullptr) {
      return tessaly::unexpected(ChangeError{
          ChangeFailure::kConflict,
          Error("no model is set up: set TESSALY_MODEL_URL, or FIREWORKS_API_KEY for the hosted "
                "model")});
    }
  } else if (with == AnalysisChoice::kBuiltin) {
    chosen = builtin.get();
    if (chosen == nullptr) {
      return tessaly::unexpected(ChangeError{ChangeFailure::kConflict,
                                             Error("the built-in analysis is not in use: start the "
                                                   "service with TESSALY_ANALYSIS=builtin")});
    }
  }
  ChangeResult<DocumentRef> analysed = changes.Reanalyze(id, *chosen, precondition);
  if (analysed) tell(id, DocumentChange::Kind::kChanged);
  return analysed;
}

ChangeResult<TrashEntry> Processor::DeleteDocument(std::string_view id,
                                                   const Precondition& precondition) {
  ChangeResult<TrashEntry> deleted = changes.Delete(id, precondition);
  if (deleted) tell(id, DocumentChange::Kind::kRemoved);
  return deleted;
}

ChangeResult<std::vector<ChangedDocument>> Processor::ChangeDocuments(
    const std::vector<std::string>& ids, const ManyStep& step, const Precondition& precondition) {
  auto changed = changes.ChangeMany(ids, step, precondition);
  if (changed) tellMany(*changed);
  return changed;
}

ChangeResult<std::vector<ChangedDocument>> Processor::RestoreDocuments(
    const std::vector<std::string>& ids) {
  auto restored = changes.RestoreMany(ids);
  if (restored) tellMany(*restored);
  return restored;
}

// The kind follows from which sides are present: only `before` is a removal, both are a change,
// only `after` is an addition. An entry without `after` must have `before`, which is dereferenced
// unchecked. Deleting two documents in one call therefore gives two separate kRemoved notices.
void Processor::tellMany(const std::vector<ChangedDocument>& changed) {
  for (const ChangedDocument& doc : changed) {
    if (!doc.after) {
      tell(doc.before->ID, DocumentChange::Kind::kRemoved);
    } else {
      tell(doc.after->ID,
           doc.before ? DocumentChange::Kind::kChanged : DocumentChange::Kind::kAdded);
    }
  }
}

std::vector<TrashEntry> Processor::ListTrash() const { return changes.ListTrash(); }

std::vector<RetryingStep> Processor::Unsettled() const { return resaver.Retrying(); }

ChangeResult<DocumentRef> Processor::RestoreDocument(std::string_view id) {
  ChangeResult<DocumentRef> restored = changes.Restore(id);
  if (restored) tell(id, DocumentChange::Kind::kAdded);
  return restored;
}

// The thumbnail is dropped here and not in DeleteDocument, so it can outlast the document's time
// in the trash. No observer is told, because the removal was already told when the document was
// deleted.
ChangeResult<void> Processor::PurgeDocument(std::string_view id) {
  ChangeResult<void> purged = changes.Purge(id);
  // Unless the content was archived again meanwhile, as a document of its own.
  if (purged && !catalogue.Get(id)) thumbnails.Forget(id);
  return purged;
}

// Inbox files are not catalogued documents, so moving, restoring or purging them goes straight to
// `inboxTrash` and tells no observer.
Result<InboxTrashEntry> Processor::TrashInboxFile(const std::string& path) {
  return inboxTrash.Take(path);
}

std::vector<InboxTrashEntry> Processor::ListInboxTrash() const { return inboxTrash.List(); }

Result<std::string> Processor::RestoreInboxFile(std::string_view id) {
  return inboxTrash.Restore(id);
}

Status Processor::PurgeInboxFile(std::string_view id) { return inboxTrash.Purge(id); }

}  // namespace tessaly::processor
