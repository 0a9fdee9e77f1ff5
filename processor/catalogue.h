// The catalogue of archived documents: the map by ID, the map by content
// hash, and the index file through which it survives restarts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "processor/document.h"
#include "processor/finder.h"

namespace tessaly::processor {

// One Catalogue exists per Processor, which owns it together with the index
// file. Every public operation may be called from several threads at once.
//
// Each change in memory makes a new version of the catalogue (a number that
// only grows); an index write holds the version that stood when it began,
// and every version before it.
class Catalogue {
 public:
  // Loads the index file at `indexPath`. Never fails: a missing index starts
  // an empty catalogue; one that cannot be read or does not hold an array of
  // documents starts it empty too, and is moved aside by the first write.
  // `onSaved`, when given, is called after each index write that succeeded,
  // on the writing thread and outside the catalogue's locks. Document dates
  // whose day and month can swap are read in `dateOrder`.
  explicit Catalogue(std::string indexPath, std::function<void()> onSaved = {},
                     DateOrder dateOrder = DateOrder::kDayMonthYear);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The document with exactly this ID, or nullptr.
  DocumentRef Get(std::string_view id) const;

  // Every document, in no particular order; empty when there are none.
  std::vector<DocumentRef> List() const;

  // Documents whose summary, full text, category or vendor contains `query`,
  // compared after simple Unicode lower-casing; nothing (not an empty list)
  // when none matches. An empty query matches every document.
  std::optional<std::vector<DocumentRef>> Search(std::string_view query) const;

  // The documents `request` selects, sorted and paged, with the totals of
  // all that match (processor/finder.h).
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

  // Whether the index file on disk holds `version`: it was loaded from it, or
  // a write that held it (or a later version) has completed and been flushed.
  bool Saved(uint64_t version) const;

  // Inserts `doc`, replacing a document with its ID, and returns once an
  // index write that holds it has completed and been flushed to disk.
  // Documents committed while a write is under way are written together by
  // the next one. On failure the document stays in memory and the error is
  // the failed write's.
  Status Commit(DocumentRef doc);

  // Removes the document with this ID, when there is one, and returns once
  // an index write without it has completed and been flushed to disk, as
  // Commit does. On failure it stays removed in memory.
  Status Remove(std::string_view id);

  // Writes the catalogue as it stands to the index file, replacing it as a
  // whole (through a symbolic link to the file it names, keeping the file's
  // mode; 0644 before the umask for a new file), unless a write since the
  // last change already did.
  Status Save();

 private:
  // One catalogue entry: the document and, for searched fields whose simple
  // lower-casing is not already found by ASCII case folding (text beyond
  // ASCII that is not lower-case already), their lower-cased copies, made
  // once at insert. A field with an empty copy is searched as it stands.
  struct LoweredFields {
    std::string summary, fullText, category, vendor;
  };
  struct Entry {
    DocumentRef doc;
    std::unique_ptr<const LoweredFields> lowered;  // nullptr when no field needs a copy
    FindFacts facts;                               // made from doc at insert
    uint64_t version = 0;                          // the version its insert made
  };
  Entry MakeEntry(DocumentRef doc) const;
  static bool Matches(const Entry& entry, std::string_view needle);

  void loadIndex();
  // One reading of the index, the text handed to the reader by `feed`;
  // gives the number of elements read. Only while constructing.
  Status loadDocuments(const std::function<Status(JsonArrayReader&)>& feed, size_t& count);
  void insert(Entry entry);         // requires mu held for writing
  void erase(std::string_view id);  // requires mu held for writing
  // Returns once a write holding generation `wanted` has completed; writes
  // itself when no write is under way.
  Status writeThrough(uint64_t wanted);
  // One index write of the catalogue as it stands; only by the writer of the
  // moment. Gives the generation written.
  Status writeIndex(uint64_t& written);

  // Set once at construction.
  const std::string indexPath;
  const std::function<void()> onSaved;
  const DateOrder dateOrder;
  uint64_t loaded = 0;  // the version the index file held when it was loaded

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> docs;          // guarded by mu
  std::unordered_map<std::string, std::string> byHash;  // hash -> ID, guarded by mu
  uint64_t generation = 0;                              // bumped on insert, guarded by mu

  // The commit queue: one write at a time, each of the catalogue as it
  // stands when the write begins, so a later write never holds an older
  // catalogue than an earlier one.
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
  // An unreadable index waits to be moved aside; touched only by the writer
  // of the moment.
  bool setAsideIndex = false;
};

}  // namespace tessaly::processor
