// Changes to archived documents: edits, a second analysis, deletion into the
// trash, restoring from it, and removal for good. They reuse the pipeline's
// pieces (the catalogue's group commit, the record writer, the ledger) and
// keep its rule: the index, the stored copy, the record and the ledger agree
// after every change, and nothing is half done.
//
// One runner takes every change through the same steps; what differs per
// kind is a Plan, the data the runner is handed:
//   claim    hold the document's ID (the claim the pipeline's runs hold too)
//            and check what the kind needs (the version the caller means, a
//            trash entry, the analysis); a refusal ends the change here;
//   mark     write the ID's mark in the journal (processor/journal.h);
//   lay out  make the files the new state needs: the new record; the trash
//            entry with the copy and record moved in; the copy and record
//            moved back;
//   commit   put the new state into the catalogue and the index file;
//   settle   make the record, the trash and the ledger agree with the
//            catalogue, then clear the mark.
// A removal for good changes no catalogue entry: it is claimed and laid out
// (the trash entry goes), with no mark to set. A failure before the commit
// settles back to the old state. A failed commit is undone in the catalogue
// and settled back. A settling that fails, before or after the commit,
// leaves the mark, and the Resaver tries it again while the service runs,
// with pauses that grow (once the index holds the undoing, when the commit
// failed); GET /status lists it meanwhile. A later change of the ID takes
// over what is left to settle: its mark and its settling cover both, and
// the Resaver's one step for the ID settles both should that fail. The later
// change is answered by its own steps alone, so one that cannot be finished
// never fails the changes after it. A crash at any moment leaves the mark
// for the next start, with the index deciding between the old state and the
// new.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processor/analyzer.h"
#include "processor/catalogue.h"
#include "processor/claims.h"
#include "processor/document.h"
#include "processor/journal.h"
#include "processor/ledger.h"
#include "processor/resaver.h"
#include "processor/trash.h"

namespace tessaly::processor {

// Why a change was refused or failed.
enum class ChangeFailure {
  kNotFound,            // no such document (or, for the trash, no such entry)
  kPreconditionFailed,  // the document is not the version the caller expected
  kConflict,            // the catalogue or the trash already holds the ID, or it names no file
  kUnparsed,            // the analysis reply held no result: nothing changed
  kFailed,              // a step failed; the text says which
};
struct ChangeError {
  ChangeFailure kind;
  Error error;
};
template <class T>
using ChangeResult = tessaly::expected<T, ChangeError>;

// The fields an edit sets; those left unset stay as they are.
struct DocumentEdit {
  std::optional<std::string> category, summary, fullText, amount, vendor, date, filename, note;
  std::optional<bool> isExpense;
  std::optional<std::vector<std::string>> tags;  // the whole list, as CleanTags leaves it
};

// Whether the document as it stands is the version the caller means to
// change; an empty function accepts every version.
using Precondition = std::function<bool(const Document& current)>;

// One document of a change of many: as it was and as it is now (nullptr: not
// in the archive, in the trash).
struct ChangedDocument {
  DocumentRef before, after;
};

// What a change of many documents does to each, as a plain function of the
// document as it stands: the document it becomes (`current` itself for no
// change), or nullptr to move it into the trash; or why it cannot be done to
// this document, which refuses the whole change (kConflict).
using ManyStep = std::function<Result<DocumentRef>(const DocumentRef& current)>;

// Every operation may be called from several threads at once; changes to one
// ID, and pipeline runs for it, go one at a time. The pieces are not owned:
// the Processor owns them, and this, together.
class Changes {
 public:
  Changes(std::string baseDir, Catalogue& catalogue, Ledger& ledger, Claims& claimedIds,
          Resaver& resaver);
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Sets the edit's fields of the document `id`; its record moves to the
  // folder of its new category. Returns the new version, or the document as
  // it was when the edit changes nothing.
  ChangeResult<DocumentRef> Edit(std::string_view id, const DocumentEdit& edit,
                                 const Precondition& precondition);

  // Analyses the document's stored copy again with `analyzer` and sets the
  // fields the analysis gives (category, summary, full text, the expense
  // fields, which analysis it was), then
  // goes on as Edit does. A failed analysis fails with "Kimi analysis
  // failed: ..."; a reply without a result is kUnparsed. Either way the
  // document stays as it was.
  ChangeResult<DocumentRef> Reanalyze(std::string_view id, const Analyzer& analyzer,
                                      const Precondition& precondition);

  // Moves the document into the trash: its entry, stored copy and record.
  // It leaves the catalogue, the index and the ledger. kConflict when the
  // trash already holds an entry for its ID.
  ChangeResult<TrashEntry> Delete(std::string_view id, const Precondition& precondition);

  // Changes the documents `ids` (each once, however often named) as `step`
  // says, all of them or none, as one change: every document is checked
  // first, refusing the whole change when one is unknown (kNotFound), fails
  // `precondition` (kPreconditionFailed), `step` refuses it or it is to go
  // into a trash that holds its ID (kConflict); then the catalogue takes all of it in one commit,
  // and the ledger is rewritten once. Marks are set for the documents whose record or ledger row
  // changes, so that a crash leaves all of it or none, as the index holds it. Gives the documents
  // that changed, by ID.
  ChangeResult<std::vector<ChangedDocument>> ChangeMany(const std::vector<std::string>& ids,
                                                        const ManyStep& step,
                                                        const Precondition& precondition);

  // Puts the trashed documents `ids` back as Restore does, all or none, as
  // one change.
  ChangeResult<std::vector<ChangedDocument>> RestoreMany(const std::vector<std::string>& ids);

  // Every trash entry that can be read, the most recently deleted first.
  std::vector<TrashEntry> ListTrash() const;

  // Puts the trashed document back exactly as it was: its stored copy,
  // record, catalogue entry and ledger row (at the ledger's end). kConflict
  // when the catalogue holds its ID again.
  ChangeResult<DocumentRef> Restore(std::string_view id);

  // Removes the trash entry for good.
  ChangeResult<void> Purge(std::string_view id);

  // For the start: settles every change that the journal holds a mark for,
  // and removes what a cut-off purge or replacement left in the trash and
  // the journal. What cannot be settled now is logged and tried again by the
  // Resaver.
  void Recover();

 private:
  // What a change of one kind does, as data for run.
  struct Plan {
    // The document in the catalogue before and after the change (nullptr:
    // none). The same when the catalogue does not change (an edit that
    // changes nothing, a removal for good): then there is no mark, commit or
    // settling, only the laying out.
    DocumentRef old, next;
    // With the ID, the change's mark.
    ChangeKind kind = ChangeKind::kEdit;
    std::vector<std::string> records;
    // Lays out the files the new state needs; a failure reads
    // "<layOutFailure>: ...". May be empty when the catalogue does not change.
    std::function<Status()> layOut;
    std::string_view layOutFailure;
    Timestamp deletedAt;  // for a move into the trash
  };
  // Claims `id`, has `plan` say what the change does (or why it is refused,
  // which ends it), then marks, lays out, commits and settles. Gives the
  // document as the change leaves it (Plan::next).
  ChangeResult<DocumentRef> run(std::string_view id,
                                const std::function<ChangeResult<Plan>()>& plan);
  // The steps of run for many IDs at once: all are claimed (in order) and
  // planned before anything is done, marked and laid out one after another,
  // committed as one catalogue change, then settled, the ledger once.
  ChangeResult<std::vector<ChangedDocument>> runMany(
      std::vector<std::string> ids,
      const std::function<ChangeResult<Plan>(const std::string&)>& plan);
  // The plan of a move of `old` into the trash; kConflict when the trash
  // holds its ID.
  ChangeResult<Plan> trashing(const DocumentRef& old);
  // The plan of a move of the trashed `id` back; kConflict when the
  // catalogue holds its ID again.
  ChangeResult<Plan> restoring(std::string_view id);
  // The document `id` as it stands, once it passes `precondition`.
  ChangeResult<DocumentRef> current(std::string_view id, const Precondition& precondition) const;
  // The document the trash holds under `id`.
  ChangeResult<DocumentRef> trashed(std::string_view id) const;
  // The plan of an edit or a second analysis: `old` becomes `next`, whose
  // record path it sets.
  Plan replacement(const DocumentRef& old, std::shared_ptr<Document> next) const;
  // Commits `next` (nullptr: the removal of entry.id) and settles: `own`
  // (the change's own steps) decides the answer, `entry` (`own` with what
  // earlier changes of the ID left) is settled too, or later. On failure,
  // puts `old` (nullptr: no document) back and settles back.
  ChangeResult<void> commit(const JournalEntry& entry, const JournalEntry& own,
                            const DocumentRef& old, const DocumentRef& next);
  // Settles a change that did not reach its commit, and clears its mark.
  void undo(const JournalEntry& entry);
  // Makes the stored copy, the record, the trash entry and the ledger row of
  // entry.id agree with the catalogue.
  Status settle(const JournalEntry& entry);
  // settle without the ledger: the stored copy, the record and the trash.
  Status settleFiles(const JournalEntry& entry);
  // settle's steps for a document in the archive, and for one in the trash
  // (or none): its files where that state has them, and none of its records
  // left elsewhere among those entry.records names. A record that cannot be
  // removed does not keep the other records and the trash from being seen
  // to; the first failure is given.
  Status settleArchived(const JournalEntry& entry, const Document& doc);
  Status settleTrashed(const JournalEntry& entry);
  // Removes the records of the document `id` that entry.records names in
  // this data root, except `keep`.
  Status removeRecords(const JournalEntry& entry, const std::string& id, const std::string& keep);
  // For a change of `id` that is settled: clears its mark and drops what
  // waited to settle it.
  void done(const std::string& id);
  // Has the Resaver settle entry.id, which just failed with `failure`, and
  // clear its mark: after a pause that grows with each failed try, once the
  // index on disk holds catalogue version `version`. It replaces what an
  // earlier change of the ID left waiting.
  void settleLater(const JournalEntry& entry, uint64_t version, std::string what,
                   const Error& failure);
  // `entry`, for a new change of its ID, joined with what an earlier change
  // of it left to settle (the records it named, and a move between the
  // archive and the trash), so that the new change's mark and settling cover
  // both. Requires the claim on the ID.
  JournalEntry takeOver(JournalEntry entry);

  // Set once at construction.
  const std::string baseDir;
  Catalogue& catalogue;
  Ledger& ledger;
  Claims& claimedIds;
  Resaver& resaver;
  Journal journal;
  Trash trash;

  // What waits in the Resaver to be settled, by ID: the change, and the
  // catalogue version the index must hold first.
  struct Unsettled {
    JournalEntry entry;
    uint64_t version = 0;
  };
  std::mutex unsettledMu;
  std::map<std::string, Unsettled> unsettled;  // guarded by unsettledMu
};

}  // namespace tessaly::processor
