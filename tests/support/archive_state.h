// What a data root holds on disk, read back for tests: the index file with
// its journal played onto it, the stored copies and records it names, the ledger parsed as CSV, and
// the inbox.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "processor/document.h"
#include "processor/processor.h"
#include "tests/support/csv.h"

namespace tessaly::testing {

struct ArchiveState {
  bool indexExists = false;
  std::vector<processor::Document> index;  // in file order, then the journal's
  bool ledgerExists = false;
  std::vector<std::string> ledgerHeader;  // the first row
  std::vector<CsvRow> ledgerRows;         // every row after the first
  std::set<std::string> inbox;            // entry names, hidden ones included

  // The document of the index with this ID, or nullptr.
  const processor::Document* Find(const std::string& id) const;
  // How many ledger rows carry this ID.
  size_t RowsFor(const std::string& id) const;
};

// The ID the archive gives to a document with these bytes.
std::string IdOf(std::string_view content);

// Reads the data root `baseDir`. An index file that exists but does not
// decode, and a journal that does not read, fail the current test.
ArchiveState ReadArchive(const std::string& baseDir);

// ReadArchive of the data root of `running`, once its ledger holds every
// change (Processor::SyncLedger; a failure fails the current test).
ArchiveState ReadArchive(const std::string& baseDir, processor::Processor& running);

// Fails the current test for every broken rule: an ID twice in the index; a
// document whose stored copy is missing or does not hash to its Hash, or
// whose record is missing; a ledger without its header; a ledger row whose
// ID is no catalogued expense, or an expense with other than one row.
// Returns the number of broken rules.
int ExpectConsistent(const ArchiveState& state, const std::string& context = "");

}  // namespace tessaly::testing
