// The catalogue of archived documents: the map by ID, the map by content
// hash, and the index file and journal through which it survives restarts.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/writer_first_mutex.h"
#include "processor/document.h"
#include "processor/document_json.h"
#include "processor/finder.h"
#include "processor/index_journal.h"
#include "processor/lowered_match.h"
#include "processor/rewrite_schedule.h"
#include "processor/scan_pool.h"

namespace tessaly::processor {

// What loading found.
struct IndexLoad {
  enum class File { kRead, kMissing, kUnreadable };
  File index = File::kMissing;  // master.json
  std::string unreadable;       // why it could not be read, when it could not
  size_t indexDocuments = 0;    // the documents it held
  size_t journalRecords = 0;    // the journal's records played onto it
  // A journal that could not be read: the catalogue then refuses every
  // write, so that nothing after the bad line is lost by a rewrite.
  Status journal;
};

// One Catalogue exists per Processor, which owns it together with the index
// file. Every public operation may be called from several threads at once.
//
// Each change in memory makes a new version of the catalogue (a number that
// only grows). A change is durable once a journal line holding it is
// flushed (IndexJournal, in index/journal beside the index file); an index
// rewrite holds the version that stood when it began, and every version
// before it, and the journal lines it holds are cut away after it. A thread
// of the catalogue's own rewrites the index (NextRewrite); the journal is
// read after the index at construction.
class Catalogue {
 public:
  // Loads the index file at `indexPath`, then plays the journal beside it
  // onto it. Never fails: a missing index starts an empty catalogue; one
  // that cannot be read or does not hold an array of documents starts it
  // empty too, and is moved aside by the first rewrite. A torn or garbled
  // last journal line is dropped with a log line; a journal that cannot be
  // read otherwise leaves the catalogue refusing writes (Loaded says why).
  // `onSaved`, when given, is called after each journal append or index
  // rewrite that succeeded, on the writing thread and outside the
  // catalogue's locks. Document dates whose day and month can swap are read
  // in `dateOrder`. Scans run on `pool`, ScanPool::Shared() when none is
  // given, which must outlive the catalogue.
  explicit Catalogue(std::string indexPath, std::function<void()> onSaved = {},
                     DateOrder dateOrder = DateOrder::kDayMonthYear, RewriteSettings rewrites = {},
                     ScanPool* pool = nullptr);
  // Stop.
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The document with exactly this ID, or nullptr.
  DocumentRef Get(std::string_view id) const;

  // Every document, in the catalogue's scan order (the order of insertion,
  // but that removing a document moves the last one into its place); empty
  // when there are none.
  std::vector<DocumentRef> List() const;

  // The same two with each document's JSON form, made when it went in.
  std::shared_ptr<const DocumentJson> GetJson(std::string_view id) const;
  std::vector<std::shared_ptr<const DocumentJson>> ListJson() const;

  // Documents whose summary, full text, category or vendor contains `query`,
  // compared after simple Unicode lower-casing, in scan order; nothing (not
  // an empty list) when none matches. An empty query matches every
  // document. The scan runs on the scan pool and stops early, with nothing,
  // once `abandoned` (asked on the calling thread) says so.
  std::optional<std::vector<DocumentRef>> Search(std::string_view query,
                                                 const std::function<bool()>& abandoned = {}) const;

  // The documents `request` selects, sorted and paged, with the totals of
  // all that match (processor/finder.h). The scan runs on the scan pool and
  // stops early once the request's `abandoned` says so, with the result of
  // the documents scanned until then.
  FindResult Find(const FindRequest& request) const;

  // Whether a document with this content hash is archived, and whether a
  // document holds this ID.
  struct Known {
    bool hash = false;
    bool id = false;
    uint64_t version = 0;  // the version that put in the document with the hash
  };
  Known Lookup(std::string_view hash, std::string_view id) const;

  // The version the catalogue has now.
  uint64_t Version() const;

  // What loading found.
  const IndexLoad& Loaded() const { return load; }

  // Whether the disk holds `version`: it was loaded, or a journal line or an
  // index rewrite that held it (or a later version) has been flushed.
  bool Saved(uint64_t version) const;

  // Inserts `doc`, replacing a document with its ID, and returns once a
  // journal line that holds it has been flushed to disk. Changes committed
  // while an append is under way are appended together by the next one. On
  // failure the document stays in memory (and goes into the next line) and
  // the error is the failed append's.
  Status Commit(DocumentRef doc);

  // Removes the document with this ID, when there is one, and returns once
  // a journal line without it has been flushed, as Commit does. On failure
  // it stays removed in memory.
  Status Remove(std::string_view id);

  // One change of several documents, as a whole: inserts `puts` (each
  // replacing a document with its ID), then removes `removals`, and returns
  // once one journal line holding all of it has been flushed, as Commit
  // does. After a crash the disk holds all of it or none.
  Status CommitChange(std::vector<DocumentRef> puts, std::vector<std::string> removals);

  // Rewrites the index file now with the catalogue as it stands, replacing
  // it as a whole (through a symbolic link to the file it names, keeping the
  // file's mode; 0644 before the umask for a new file), then cuts the
  // journal lines it holds; unless a rewrite since the last change already
  // did.
  Status Save();

  // Save, when the journal holds changes that the index file does not: for
  // a stop, which then takes no longer than it must.
  Status SaveIfJournaled();

  // Starts the rewriting thread, unless writes are refused; the first
  // journaled change starts it too.
  void StartRewriting();

  // Ends the rewriting thread, after the rewrite it is in. The journal stays
  // as it is, as after a crash; Save first for a current index file.
  // Commits still work after it, and a later start plays their lines.
  // Idempotent.
  void Stop();

 private:
  // One catalogue entry: the document, what /search and /find keep of it,
  // made once at insert, and its place.
  struct Entry {
    DocumentRef doc;
    // What lower-casing does to the fields /search compares (summary, full
    // text, category and vendor, in that order).
    std::array<LowerCasing, 4> casings{};
    BytePairs loweredPairs;                    // the byte pairs of those fields lower-cased
    FindFacts facts;                           // made from doc at insert
    std::shared_ptr<const DocumentJson> json;  // made from doc at insert
    uint64_t version = 0;                      // the version its insert made
    size_t slot = 0;                           // its place in `order`
  };
  Entry MakeEntry(DocumentRef doc) const;
  // For a scan at order[i] that goes on to order[end - 1]: asks the
  // processor to bring in, in stages, what the entries a few places ahead
  // lie behind, so that reaching each of them costs no wait on memory.
  static void PrefetchAhead(const std::vector<Entry*>& order, size_t i, size_t end);
  static bool Matches(const Entry& entry, std::string_view needle, const BytePairs& pairs);

  void loadIndex();
  void loadJournal();
  // One reading of the index, the text handed to the reader by `feed`;
  // gives the number of elements read. Only while constructing.
  Status loadDocuments(const std::function<Status(JsonArrayReader&)>& feed, size_t& count);
  void insert(Entry entry);         // requires mu held for writing
  void erase(std::string_view id);  // requires mu held for writing
  // Returns once a journal line holding generation `wanted` has been
  // flushed; appends itself when no append is under way.
  Status appendThrough(uint64_t wanted);
  // One journal line of the documents changed since the last line; only by
  // the writer of the moment. Gives the generation it holds.
  Status appendRecord(uint64_t& written);
  // One rewrite of the index file, then the cut of the journal; one at a
  // time. `always` rewrites even when the last rewrite holds every change.
  Status rewrite(bool always);
  // One index write of `snapshot`; only by the rewriter of the moment.
  Status writeIndex(const std::vector<DocumentRef>& snapshot);
  // Takes and gives back the writer's part of the commit queue.
  void beginWrite();
  void endWrite();
  void rewriteLoop();

  // Set once at construction.
  const std::string indexPath;
  const std::function<void()> onSaved;
  const DateOrder dateOrder;
  const RewriteSettings rewriteSettings;
  uint64_t loaded = 0;  // the version the disk held when the catalogue was loaded
  IndexLoad load;
  ScanPool& pool;

  mutable WriterFirstMutex mu;
  std::unordered_map<std::string, Entry> docs;  // guarded by mu
  std::vector<Entry*> order;                    // docs' entries, in scan order; guarded by mu
  std::unordered_map<std::string, std::string> byHash;  // hash -> ID, guarded by mu
  uint64_t generation = 0;                              // bumped on insert, guarded by mu
  // The IDs changed since the last journal line was made; guarded by mu.
  std::unordered_set<std::string> unjournaled;

  // The commit queue: one journal append (or cut) at a time, each of what
  // changed until it begins, so a later line never holds an older document
  // than an earlier one.
  mutable std::mutex commitMu;
  std::condition_variable writeDone;
  bool writing = false;             // a write is under way; guarded by commitMu
  uint64_t writesStarted = 0;       // guarded by commitMu
  std::optional<uint64_t> durable;  // newest generation written; guarded by commitMu
  struct FailedWrite {
    uint64_t sequence;    // the write's number, counted by writesStarted
    uint64_t generation;  // the generation it tried to write
    Error error;
  };
  std::optional<FailedWrite> lastFailure;  // guarded by commitMu
  // Each journal line's sequence and the generation it holds, oldest first;
  // guarded by commitMu.
  std::deque<std::pair<uint64_t, uint64_t>> lineGenerations;
  // The journal file; touched only by the writer of the moment. Nothing
  // when the journal could not be read.
  std::unique_ptr<IndexJournal> journal;

  // One rewrite at a time. An unreadable index waits to be moved aside, and
  // the generation of the last rewrite: touched only by the rewriter of the
  // moment.
  std::mutex rewriteMu;
  bool setAsideIndex = false;
  std::optional<uint64_t> rewritten;

  // The rewriting thread and what it knows.
  std::mutex clockMu;
  std::condition_variable clockChanged;  // notified on a journaled change and Stop
  RewriteClock clock;                    // guarded by clockMu
  bool stopping = false;                 // guarded by clockMu
  std::thread rewriter;                  // guarded by clockMu
};

}  // namespace tessaly::processor
