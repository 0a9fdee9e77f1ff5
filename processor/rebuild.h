// The catalogue made again from the archive's own files, for a start that
// finds the index file unreadable, or missing while the store holds copies.
// Each document comes from what its files hold:
//   records/<folder>/<ID>.md   ID, file name, category, processed time (to
//                              the second), stored path, summary, full text
//   exports/expenses.csv       whether it is an expense; amount, vendor, date
//   store/<ID><ext>            the hash, read again, which must give its ID
//   the index journal          the whole document as its last change left it
//   trash/<ID>/                a deleted document, which stays in the trash
// Where the files disagree (a record whose copy is missing, a copy with no
// record), the document is listed with what exists and the disagreement is
// reported; nothing is guessed, and no file is changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "processor/catalogue.h"
#include "processor/document.h"
#include "processor/index_journal.h"
#include "processor/ledger.h"

namespace tessaly::processor {

// What the index journal says of the documents it names: the document its
// last change left, or nullptr for one it removed.
using JournalledDocuments = std::unordered_map<std::string, DocumentRef>;

// One record file found for an ID.
struct FoundRecord {
  std::string path;
  Result<Document> read;  // ReadRecordText's reading of it
  int64_t modified = 0;   // its modification time, in nanoseconds
};

// One stored copy found for an ID.
struct FoundCopy {
  std::string path;
  Result<std::string> hash;  // the SHA-256 of its content, or why it was not read
};

// Everything the archive's files hold for one document ID.
struct ArchiveFiles {
  bool journalled = false;  // the journal names the ID
  DocumentRef journal;      // what it left; nullptr when it removed it
  std::vector<FoundRecord> records;
  std::optional<LedgerRow> ledger;
  std::vector<FoundCopy> copies;
  bool inTrash = false;  // the trash holds an entry for the ID
  // A file with its content waits in the inbox: its upload or drop was
  // never acknowledged, and it is archived again.
  bool inInbox = false;
};

// What the files give for one ID: the document to list, if any, the JSON
// keys of its fields that no file holds (left empty), and each way in which
// the files disagree, in plain words.
struct RecoveredDocument {
  std::optional<Document> doc;
  std::vector<std::string> unrecovered;
  std::vector<std::string> problems;
};

// Decides what the files of `id` under the data root `baseDir` give:
// - the journal's document when it names the ID (none when it removed it);
// - else none when the trash holds the ID and the store no copy of it, or
//   when its content waits in the inbox (to be archived again);
// - else the document from its newest readable record, the ledger row and
//   the copy whose hash gives its ID, listed even when some are missing.
RecoveredDocument RecoverDocument(std::string_view baseDir, std::string_view id,
                                  const ArchiveFiles& files);

// How many of each kind of file the rebuild read.
struct RebuildSources {
  size_t records = 0;     // records read
  size_t ledgerRows = 0;  // rows of the ledger
  size_t copies = 0;      // stored copies hashed
  size_t journal = 0;     // documents named by the journal
  size_t trash = 0;       // documents in the trash, left there

  bool operator==(const RebuildSources&) const = default;
};

// What a rebuild did, for the log and GET /status.
struct RebuildReport {
  std::string reason;  // why the catalogue was rebuilt
  Timestamp at;
  size_t documents = 0;
  RebuildSources from;
  struct Fields {
    std::string id;
    std::vector<std::string> fields;  // JSON keys
  };
  std::vector<Fields> unrecovered;  // by ID
  struct Problem {
    std::string id;  // empty for a file of the whole archive
    std::string problem;
  };
  std::vector<Problem> disagreements;  // by ID
};

struct RebuiltCatalogue {
  std::vector<DocumentRef> docs;  // by ID
  RebuildReport report;
};

// Why the catalogue loaded is to be made again from the archive's files, or
// nothing when it stands: an index file that cannot be read, or one that is
// missing, while the archive holds stored copies or records; unless, for a
// missing one, the journal holds every change since the archive began (its
// first record is the first of all).
std::optional<std::string> RebuildReason(const IndexLoad& load, bool archiveHoldsFiles,
                                         bool journalFromTheStart);

// Reads the archive under `baseDir` and gives the catalogue its files hold,
// with the report (`reason` as given); `journal` is what the index journal
// holds. Reads a few copies at once on threads of its own, which end before
// it returns. Never fails: a file that cannot be read is reported.
RebuiltCatalogue RebuildCatalogue(const std::string& baseDir, const JournalledDocuments& journal,
                                  std::string reason);

// What the journal's records leave of each document they name, played in
// order.
JournalledDocuments Replay(const std::vector<IndexJournalRecord>& records);

// Logs the report: one line of counts, then a line per disagreement and per
// document with fields no file holds.
void LogRebuild(const RebuildReport& report);

}  // namespace tessaly::processor
