// The expense ledger, <data root>/exports/expenses.csv: one CSV row per
// catalogued expense, appended once the index holding the document is saved,
// and rewritten in place when a change to the catalogue changes a row.
//
// Rows are "id,date,vendor,amount,category,summary,pdf_path", under a header
// of those names; vendor and summary are always quoted, the other columns
// only when they hold a comma, a quote or a line break, and a cell that a
// spreadsheet would take for a formula gets a leading '\''.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "processor/document.h"
#include "processor/rewrite_schedule.h"

namespace tessaly::processor {

// The ledger's first line, naming its columns.
inline constexpr std::string_view kLedgerHeader =
    "id,date,vendor,amount,category,summary,pdf_path\n";

// The cells of `doc`'s ledger row, comma-separated, without the line feed:
// for other CSV files that begin with the ledger's columns.
std::string LedgerCells(const Document& doc);

// A free-text cell as the ledger writes vendor and summary: the formula
// guard, then double quotes.
std::string QuotedTextCell(std::string_view value);

// One row of the ledger read back: each cell as the document held it (the
// leading '\'' of a cell a spreadsheet would read as a formula taken off).
struct LedgerRow {
  std::string id, date, vendor, amount, category, summary, pdfPath;

  bool operator==(const LedgerRow&) const = default;
};

// The rows of a ledger's text in file order, the header left out; a row
// with fewer cells than the header has the missing ones empty, and one with
// an empty first cell is skipped.
std::vector<LedgerRow> ReadLedgerRows(std::string_view csv);

// One Ledger exists per Processor, which owns it with the file. Every public
// operation may be called from several threads at once; the file's writes go
// one at a time, under one lock with the rows in memory.
//
// The rows are read once and kept in memory; the file is read again only
// when it is not the file last read or written (another program changed or
// replaced it). New rows are appended and flushed at once. A change to
// existing rows (Mirror) is made in memory and, with a list of pending IDs,
// the file is rewritten whole later, on a thread of the ledger's own: once
// changes have rested for `rewrites.rest`, at least every `rewrites.longest`
// while they keep coming, and at Sync and Stop. The IDs whose rows the file
// may not hold yet are appended to that list and flushed before Mirror
// returns, so that after a crash Recover makes their rows agree with the
// catalogue; the list is removed after each rewrite. Without the list,
// Mirror rewrites the file before it returns.
class Ledger {
 public:
  // Reads nothing yet: the file is read when it is first used.
  explicit Ledger(std::string csvPath, std::string pendingPath = {}, RewriteSettings rewrites = {});
  // Stop.
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Appends one row for `doc`, writing the header first when the file does
  // not exist; does nothing when the ledger already has a row for its ID. A
  // row whose write fails part-way is cut off again, so the file never holds
  // part of a row. Fails with the system's error, naming the file.
  Status exportExpense(const Document& doc);

  // For a document whose index is saved: queues its row when it is an
  // expense, then writes every queued row in processed_at order. A row that
  // cannot be written is logged ("Failed to export expense: ...") and waits,
  // with the rows after it, for the next call.
  void Follow(const DocumentRef& doc);

  // Makes the ledger's row for `id` agree with `doc`: Row(doc) in the place
  // of the row the ID had, or at the end when it had none, and no row when
  // `doc` is nullptr or no expense. Every other row stays as it is. The file
  // is replaced as a whole (ReplaceFileKeepingMode: temporary file, flush,
  // rename, its mode kept; through a symbolic link to the file it names), so
  // that a reader or a crash finds the old ledger or the new one: later, or
  // at once without a list of pending IDs. A row queued for `id` is
  // dropped. Fails with the system's error (a ledger that cannot be read, a
  // pending list that cannot be written, a rewrite that fails at once); the
  // rows are then as they were.
  Status Mirror(const std::string& id, const DocumentRef& doc);

  // Mirror for several IDs at once (each with its document, or nullptr), in
  // one rewrite of the file: a new row at the end in the order of the IDs.
  Status Mirror(const std::map<std::string, DocumentRef>& docs);

  // For the start, with the catalogue as loaded: mirrors the IDs that the
  // list of pending IDs held when the ledger was first used (the rewrites a
  // crash cut off) and rewrites the file when it does not hold every change
  // (these, and those mirrored since), then queues
  // a row for each expense of `catalogued` that has none and writes them as
  // Follow does. A ledger that cannot be read is logged and left alone: rows
  // are never written blind.
  void Recover(std::vector<DocumentRef> catalogued);

  // Rewrites the file now when it does not hold every change yet: for a
  // stop, and for a reader that must see the ledger as it stands. Fails with
  // the rewrite's error; the change stays for the next rewrite.
  Status Sync();

  // Ends the rewriting thread, then rewrites the file when it does not hold
  // every change (a failure is logged). Later changes are rewritten at once.
  // Idempotent.
  void Stop();

 private:
  // One line of the file: its text, line feed included (none for a last
  // line without one), and the ID in its first cell (empty for the header
  // and for a row without one).
  struct Line {
    std::string id, text;
  };
  using Lines = std::list<Line>;

  // Reads the file into `lines` unless they hold the file as it is, playing
  // `unwritten` onto what was read. Requires mu.
  Status load();
  // Reads the list of pending IDs into `leftover`, once. Requires mu.
  void loadPending();
  // Whether mirroring `id` to `doc` changes the rows. Requires mu.
  bool changes(const std::string& id, const DocumentRef& doc) const;
  // Mirror's change to the rows in memory. Requires mu.
  void place(const std::string& id, const DocumentRef& doc);
  // Appends `ids` to the list of pending IDs and flushes it. Requires mu.
  Status notePending(const std::vector<std::string>& ids);
  // Replaces the file with `lines`. Requires mu.
  Status rewrite();
  // The rewrite of `unwritten`, and what follows it: the pending list
  // emptied, the clock told. Requires mu.
  Status writeUnwritten();
  // Removes the list of pending IDs. Requires mu.
  void removePending();
  // Has the thread rewrite the file, starting it when needed. Requires mu.
  void schedule();
  void rewriteLoop();
  // Writes the queued rows. Requires mu.
  void flush();
  // exportExpense's work: the row is written and, with `sync`, flushed to
  // disk when it succeeds. Requires mu.
  Status appendRow(const Document& doc, bool sync = true);
  // Flushes the ledger's data through `fd`.
  Status flushed(int fd) const;

  // Set once at construction.
  const std::string csvPath;
  const std::string pendingPath;  // empty: Mirror rewrites at once
  const RewriteSettings rewriteSettings;

  std::mutex mu;  // serialises the file's writes and guards everything below
  bool loaded = false;
  std::optional<FileIdentity> file;  // the file `lines` were read from or written to
  Lines lines;
  std::unordered_map<std::string, std::vector<Lines::iterator>> rowsOf;  // by ID, file order
  // The changes the file does not hold yet, by ID: played again onto the
  // file should another program change it.
  std::map<std::string, DocumentRef> unwritten;
  std::vector<DocumentRef> pending;  // rows still to append
  bool pendingRead = false;          // whether `leftover` was read
  std::set<std::string> leftover;    // pending IDs of an earlier run, until Recover
  FileDescriptor pendingFile;        // the list of pending IDs, open for appending
  RewriteClock clock;
  bool stopping = false;
  std::condition_variable clockChanged;  // notified on a change and Stop
  std::thread rewriter;
};

}  // namespace tessaly::processor
