// The processing core: the archive under one data root, and what is done to
// it. The Processor owns the pieces and wires them together; each has its
// own contract:
//   processor/catalogue.h  the documents, with the index file and
//                          its journal (processor/index_journal.h)
//   processor/pipeline.h   one input file in, one archived document out
//   processor/changes.h    edits, a second analysis, the trash; with
//                          processor/journal.h and processor/trash.h
//   processor/analyzer.h   the analysis, behind an interface
//                          (processor/kimi_client.h is the real one)
//   processor/inbox_trash.h  files removed from the inbox, in the trash
//   processor/ledger.h     the expense ledger
//   processor/uploads.h    the upload hand-over through the inbox
//   processor/resaver.h    index saves tried again, and what waits for them
//   processor/store.h, processor/record.h  where copies and records lie
//   processor/thumbnails.h the documents' thumbnails, made in the background
//
// One Processor exists for the life of the service, made by Open. It owns
// every file under its data root except the inbox, where it owns only its
// uploads' files and the files moved between the inbox and the trash. All public operations may be
// called from several threads at once; the locks are the pieces' own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processor/analyzer.h"
#include "processor/builtin/archive_knowledge.h"
#include "processor/catalogue.h"
#include "processor/changes.h"
#include "processor/claims.h"
#include "processor/document.h"
#include "processor/inbox_trash.h"
#include "processor/ledger.h"
#include "processor/pipeline.h"
#include "processor/reanalysis_queue.h"
#include "processor/rebuild.h"
#include "processor/record.h"
#include "processor/resaver.h"
#include "processor/scrub.h"
#include "processor/store.h"
#include "processor/thumbnails.h"
#include "processor/uploads.h"

namespace tessaly::processor {

// A change to the archive's documents, told once it is committed.
struct DocumentChange {
  enum class Kind { kAdded, kChanged, kRemoved };
  std::string id;
  Kind kind = Kind::kAdded;
};

// Told of each committed change on the thread that made it, after the
// change is in the catalogue; must not block.
using DocumentObserver = std::function<void(const DocumentChange&)>;

// Which analysis a second analysis of a document asks for.
enum class AnalysisChoice {
  kDefault,  // the one new papers get
  kModel,    // the model
  kBuiltin,  // the built-in analysis
};

struct Settings {
  std::string baseDir;  // the data root
  // The analysis new papers get, and a second analysis that names none.
  std::shared_ptr<const Analyzer> analyzer;
  // The analyses a second analysis may name: either may be `analyzer`
  // itself, and either may be missing (nullptr) when it is not set up.
  std::shared_ptr<const Analyzer> model, builtin;
  // What the built-in analysis learns from the archive, when it is used: told
  // of every document at start (learned on a thread of its own) and of each
  // change after. May be nullptr.
  std::shared_ptr<builtin::ArchiveKnowledge> knowledge;
  ResaveSettings resave;  // the pauses before index saves are tried again
  // How document dates whose day and month can swap are read.
  DateOrder dateOrder = DateOrder::kDayMonthYear;
  // Whether documents get thumbnails (the service's do): made in the
  // background for every document archived, and at start for every one
  // that lacks one. Off, none is made.
  bool thumbnails = false;
  // The check of the stored copies against their hashes; off by default.
  ScrubSettings scrub;
};

class Processor {
 public:
  using Upload = processor::Upload;
  using FailedUpload = processor::FailedUpload;
  using Archived = processor::Archived;

  // Loads the catalogue from <baseDir>/index/master.json (a missing or
  // unreadable index starts an empty one) and the journal beside it (one
  // that cannot be read fails the opening, naming the bad line), rewrites a
  // readable index with the journal's changes, then recovers from a run that
  // was cut off: removes its leftovers, settles the changes it left under
  // way (Changes::Recover), removes the inbox trash's entries whose file
  // never arrived (InboxTrash::Recover) and writes the ledger rows that catalogued
  // expenses lack (what cannot be done now is logged and done later); with
  // thumbnails, starts making those that documents lack. Fails only for
  // settings without a data root or an analyzer, and for a journal that
  // cannot be read. Creates no folder.
  static Result<std::unique_ptr<Processor>> Open(Settings settings);
  // Stops the scrub and the tries again of the Resaver first: what they
  // waited to do is seen to at the next start. The index's rewriting stops
  // too; the journal holds what the index file does not (saveIndex makes it
  // current).
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Archives the file at `path` (a file in the inbox, in practice): stored
  // copy, Markdown record, catalogue entry, index file, ledger row for an
  // expense; then removes the input, but only while `path` still names the
  // very file that was read (same device, inode, size and modification time),
  // and only once the index holding the document is saved. When that save
  // fails, the document is served all the same and the Resaver saves the
  // index again after pauses; the input goes, and the ledger follows, once a
  // save holds the document (should the service stop first, the next start
  // archives the input again). Success means the file is
  // archived, or its content already was. On failure the input stays where
  // it is and the error reads as a chain ("Kimi analysis failed: API error
  // 401: ..."); Error::mayPass() tells a failure that may pass by itself. An
  // empty file fails with "file is empty" before it is analysed. Runs for one
  // path, and runs for one content, go one at a time: a later one waits and
  // then ends as a duplicate.
  Status ProcessFile(const std::string& path);

  // A new temporary file in the inbox for an upload named `filename` (a
  // last path element): Uploads::Create.
  Result<std::unique_ptr<Upload>> CreateUpload(std::string_view filename);

  // Archives the upload's file (written and flushed by the caller) like
  // ProcessFile; the log names the free inbox name for the client's file
  // name ("inbox/scan.pdf", else "inbox/scan (1).pdf", ...), the document's
  // Filename is the client's name. Success gives the document's ID and
  // whether its content was archived already; the temporary file is then
  // removed. On failure it is renamed to the free inbox name so that a later
  // run archives it, and is reported by TakeFailedUploads; so it is when the
  // index could not be saved, until a save holds its document as above.
  Result<Archived> ProcessUpload(Upload& upload);

  // The uploads left in the inbox since the last call, oldest first.
  std::vector<FailedUpload> TakeFailedUploads();

  // The document with exactly this ID, or nullptr.
  DocumentRef GetDocument(std::string_view id) const;

  // Every document, in the catalogue's scan order; empty when there are none.
  std::vector<DocumentRef> ListDocuments() const;

  // The same two with each document's JSON form (Catalogue::GetJson and
  // ListJson).
  std::shared_ptr<const DocumentJson> GetDocumentJson(std::string_view id) const;
  std::vector<std::shared_ptr<const DocumentJson>> ListDocumentJson() const;

  // Documents whose summary, full text, category or vendor contains `query`,
  // compared after simple Unicode lower-casing; nothing (not an empty list)
  // when none matches. An empty query matches every document. Stops early,
  // with nothing, once `abandoned` says so (Catalogue::Search).
  std::optional<std::vector<DocumentRef>> Search(std::string_view query,
                                                 const std::function<bool()>& abandoned = {}) const;

  // The documents `request` selects, sorted and paged, with the totals of
  // all that match (Catalogue::Find).
  FindResult Find(const FindRequest& request) const;

  // The changes of processor/changes.h: Changes::Edit, Reanalyze, Delete,
  // ListTrash, Restore and Purge.
  ChangeResult<DocumentRef> EditDocument(std::string_view id, const DocumentEdit& edit,
                                         const Precondition& precondition = {});
  // ReanalyzeDocument analyses with the analysis `with` names; one that is
  // not set up is refused with kConflict and the reason.
  ChangeResult<DocumentRef> ReanalyzeDocument(std::string_view id,
                                              const Precondition& precondition = {},
                                              AnalysisChoice with = AnalysisChoice::kDefault);
  ChangeResult<TrashEntry> DeleteDocument(std::string_view id,
                                          const Precondition& precondition = {});
  std::vector<TrashEntry> ListTrash() const;
  ChangeResult<DocumentRef> RestoreDocument(std::string_view id);
  // Changes of many documents as one (Changes::ChangeMany and RestoreMany),
  // each told as its own change.
  ChangeResult<std::vector<ChangedDocument>> ChangeDocuments(const std::vector<std::string>& ids,
                                                             const ManyStep& step,
                                                             const Precondition& precondition = {});
  ChangeResult<std::vector<ChangedDocument>> RestoreDocuments(const std::vector<std::string>& ids);
  ChangeResult<void> PurgeDocument(std::string_view id);

  // The inbox's files in the trash (InboxTrash): the file at `path`, an
  // entry directly in the inbox that the caller checked, moved in; those in
  // the trash; one moved back into the inbox, giving its name there; one
  // removed for good.
  Result<InboxTrashEntry> TrashInboxFile(const std::string& path);
  std::vector<InboxTrashEntry> ListInboxTrash() const;
  Result<std::string> RestoreInboxFile(std::string_view id);
  Status PurgeInboxFile(std::string_view id);

  // The changes whose files could not be made to agree with the index yet,
  // each waiting to be settled again (Resaver::Retrying).
  std::vector<RetryingStep> Unsettled() const;

  // What the rebuild of the catalogue from the archive's files at this
  // start found (processor/rebuild.h); nothing when the index was loaded.
  const std::optional<RebuildReport>& Rebuilt() const { return rebuilt; }

  // What the check of the stored copies has found, and how far it is.
  ScrubStatus Scrub() const { return scrubber.Snapshot(); }

  const std::string& BaseDir() const { return baseDir; }

  // The thumbnails of the documents: Thumbnails::PathOf, and Ask for one
  // whose file is missing (kNone when thumbnails are off).
  std::string ThumbnailPath(std::string_view id) const { return thumbnails.PathOf(id); }
  Thumbnails::Outlook AskThumbnail(std::string_view id) { return thumbnails.Ask(id); }
  // Waits until the thumbnails queued so far are made (for tests and
  // benchmarks); at once when thumbnails are off.
  void WaitThumbnails();

  // Tells `observer` of every document archived (not a duplicate), edited,
  // analysed again, put into the trash or restored from now on. Called once,
  // before the processor is used from other threads.
  void SetObserver(DocumentObserver observer);

  // Tells `observer` whenever what Reanalysis shows changes, on the queue's
  // thread; it must not block. Called once, as SetObserver is.
  void SetStatusObserver(std::function<void()> observer);

  // Queues the documents `ids` to be analysed again one after another, as
  // ReanalyzeDocument does with the analysis new papers get, on a thread of
  // the processor's own; gives how many were queued (those waiting or
  // running already are not queued twice). Refused, queuing none, when one
  // is unknown (kNotFound) or fails `precondition` (kPreconditionFailed).
  ChangeResult<size_t> ReanalyzeLater(const std::vector<std::string>& ids,
                                      const Precondition& precondition = {});
  // What waits to be analysed again, what is being analysed and what failed.
  ReanalysisState Reanalysis() const;

  // Writes the catalogue to the index file, replacing it as a whole, and
  // cuts the journal lines it holds (Catalogue::Save).
  Status saveIndex();

  // saveIndex when the journal holds changes that the index file does not
  // (Catalogue::SaveIfJournaled): at a stop.
  Status saveIndexIfJournaled();

  // Rewrites the ledger now when the file does not hold every change yet
  // (Ledger::Sync): for a stop, and for a reader of the file.
  Status SyncLedger();

  // What loading the index and its journal found (Catalogue::Loaded): an
  // index file that was missing or could not be read, the journal's records
  // played onto it.
  const IndexLoad& IndexLoaded() const;

 private:
  explicit Processor(Settings settings);

  // Removes the service's own leftovers of an earlier run that was cut off,
  // when the process that made them is gone: temporary upload files in the
  // inbox, and the temporary files of replaced index, records and ledger.
  void removeLeftovers();
  // Makes the catalogue again from the archive's files when the index could
  // not be loaded (RebuildReason), saving it as the index; else removes the
  // stored copies and records that nothing names.
  void rebuildOrTidy();

  // Set once at construction.
  const std::string baseDir;
  // The analyses, shared: one may serve under several names.
  const std::shared_ptr<const Analyzer> analyzer, model, builtin;
  const std::shared_ptr<builtin::ArchiveKnowledge> knowledge;  // may be nullptr
  DocumentObserver observer;             // set once by SetObserver; may be empty
  std::function<void()> statusObserver;  // set once by SetStatusObserver; may be empty
  std::optional<RebuildReport> rebuilt;  // set once by Open

  void tell(std::string_view id, DocumentChange::Kind kind);
  void tellMany(const std::vector<ChangedDocument>& changed);

  // The pieces, each with locks of its own.
  Catalogue catalogue;
  Ledger ledger;
  Uploads uploads;
  Claims claimedIds;  // document IDs that a run or a change is working on
  Resaver resaver;
  Pipeline pipeline;
  Changes changes;
  InboxTrash inboxTrash;
  // Last, so that their threads stop before the pieces they read go: the
  // analyses again first, as they make thumbnails too.
  const bool makesThumbnails;
  Thumbnails thumbnails;
  ReanalysisQueue reanalysis;
  Scrubber scrubber;  // started by Open, stopped first
};

}  // namespace tessaly::processor
