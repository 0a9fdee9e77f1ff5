// The expense ledger, <data root>/exports/expenses.csv: one CSV row per
// catalogued expense, appended once the index holding the document is saved,
// and rewritten in place when a change to the catalogue changes a row.
//
// Rows are "id,date,vendor,amount,category,summary,pdf_path", under a header
// of those names; vendor and summary are always quoted, the other columns
// only when they hold a comma, a quote or a line break, and a cell that a
// spreadsheet would take for a formula gets a leading '\''.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "processor/document.h"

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
// one at a time.
class Ledger {
 public:
  // Reads nothing yet: the file is read when it is first written to.
  explicit Ledger(std::string csvPath);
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
  // `doc` is nullptr or no expense. Every other row stays as it is. When
  // that changes the file, it is replaced as a whole (ReplaceFileKeepingMode:
  // temporary file, flush, rename, its mode kept; through a symbolic link to
  // the file it names), so that a reader or a crash finds the old ledger or
  // the new one. A row queued for `id` is dropped. Fails with the system's
  // error; the file is then as it was.
  Status Mirror(const std::string& id, const DocumentRef& doc);

  // Mirror for several IDs at once (each with its document, or nullptr), in
  // one rewrite of the file: a new row at the end in the order of the IDs.
  Status Mirror(const std::map<std::string, DocumentRef>& docs);

  // For the start: queues a row for each expense of `catalogued` that has
  // none and writes them as Follow does. A ledger that cannot be read is
  // logged and left alone: rows are never written blind.
  void Backfill(std::vector<DocumentRef> catalogued);

 private:
  // Writes the queued rows. Requires mu.
  void flush();
  // exportExpense's work: the row is written and, with `sync`, flushed to
  // disk when it succeeds. Requires mu.
  Status appendRow(const Document& doc, bool sync = true);
  // Flushes the ledger's data through `fd`.
  Status flushed(int fd) const;
  // Reads the IDs that have rows when the file is not the one last read or
  // written. Requires mu.
  Status refreshIDs(int fd);

  // Set once at construction.
  const std::string csvPath;

  std::mutex mu;                     // serialises the file's writes
  std::set<std::string> ids;         // IDs with a row; guarded by mu
  std::optional<FileIdentity> file;  // the file `ids` describes; guarded by mu
  std::vector<DocumentRef> pending;  // rows still to write; guarded by mu
};

}  // namespace tessaly::processor
