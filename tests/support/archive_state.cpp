/*
 * Reads an archive's directory straight from disk and checks that its parts agree, for tests that
 * must not rely on what a processor says of itself. ReadArchive() merges the index file with its
 * journal, then adds the rows of the ledger and the names in the inbox. ExpectConsistent() takes
 * that state and compares it with the stored copies and records, which it looks up on disk only
 * then, so the archive should not change between the two calls.
 */
#include "tests/support/archive_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/file.h"
#include "common/sha256.h"
#include "processor/index_journal.h"

namespace tessaly::testing {
namespace {

// Nothing means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ReadIndexAndJournal(const std::string& baseDir, ArchiveState& state) {
  if (auto text = Slurp(baseDir + "/index/master.json")) {
    state.indexExists = true;
    auto decoded = processor::DecodeIndex(*text);
    if (decoded) {
      state.index = std::move(decoded->docs);
    } else {
      ADD_FAILURE() << "index does not decode: " << decoded.error().text();
    }
  }
  // The journal's records, played onto the index as a start plays them.
  auto journal = processor::ReadIndexJournal(baseDir + "/index/journal");
  if (!journal) {
    ADD_FAILURE() << "journal does not read: " << journal.error().text();
    return;
  }
  // Records in the journal count as an index even when the index file itself is not there.
  if (!journal->records.empty()) state.indexExists = true;
  // Records are played in order, and within one record the puts come before the removals, so an ID
  // that is in both ends up removed.
  for (const processor::IndexJournalRecord& record : journal->records) {
    for (const processor::DocumentRef& doc : record.puts) {
      auto same = std::find_if(state.index.begin(), state.index.end(),
                               [&doc](const processor::Document& d) { return d.ID == doc->ID; });
      if (same != state.index.end()) {
        *same = *doc;
      } else {
        state.index.push_back(*doc);
      }
    }
    for (const std::string& id : record.removals) {
      std::erase_if(state.index, [&id](const processor::Document& d) { return d.ID == id; });
    }
  }
}

}  // namespace

const processor::Document* ArchiveState::Find(const std::string& id) const {
  for (const processor::Document& doc : index) {
    if (doc.ID == id) return &doc;
  }
  return nullptr;
}

size_t ArchiveState::RowsFor(const std::string& id) const {
  size_t n = 0;
  // Adds 1 for each match. The test for an empty row comes first, as such a row has no field 0.
  for (const CsvRow& row : ledgerRows) n += !row.empty() && row[0] == id;
  return n;
}

std::string IdOf(std::string_view content) { return Sha256Hex(content).substr(0, 12); }

ArchiveState ReadArchive(const std::string& baseDir, processor::Processor& running) {
  const Status synced = running.SyncLedger();
  EXPECT_TRUE(synced) << synced.error().text();
  return ReadArchive(baseDir);
}

ArchiveState ReadArchive(const std::string& baseDir) {
  ArchiveState state;
  // The index file and its journal as one: read again should a rewrite
  // replace the file while the journal is read.
  const std::string indexFile = baseDir + "/index/master.json";
  // The state is cleared on each round, or documents of an earlier reading would remain. The same
  // identity before and after means that the file was not replaced in between; a file missing both
  // times counts as the same. After 21 readings the last one is kept.
  for (int tries = 0;; ++tries) {
    state.indexExists = false;
    state.index.clear();
    const std::optional<FileIdentity> before = IdentityOf(indexFile);
    ReadIndexAndJournal(baseDir, state);
    if (IdentityOf(indexFile) == before || tries == 20) break;
  }
  if (auto csv = Slurp(baseDir + "/exports/expenses.csv")) {
    state.ledgerExists = true;
    std::vector<CsvRow> rows = ParseCsv(*csv);
    if (!rows.empty()) {
      state.ledgerHeader = rows.front();
      state.ledgerRows.assign(rows.begin() + 1, rows.end());
    }
  }
  // With `ec`, a missing inbox leaves the set empty instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir + "/inbox", ec)) {
    state.inbox.insert(entry.path().filename());
  }
  return state;
}

int ExpectConsistent(const ArchiveState& state, const std::string& context) {
  int broken = 0;
  auto fail = [&](const std::string& what) {
    ++broken;
    ADD_FAILURE() << context << (context.empty() ? "" : ": ") << what;
  };
  std::map<std::string, int> seen;
  std::set<std::string> expenses;
  for (const processor::Document& doc : state.index) {
    // Equal to 2 and not above 1, so an ID that is there three times is reported once.
    if (++seen[doc.ID] == 2) fail("ID " + doc.ID + " twice in the index");
    if (doc.IsExpense) expenses.insert(doc.ID);
    auto stored = Slurp(doc.PDFPath);
    if (!stored) {
      fail("stored copy missing: " + doc.PDFPath);
    } else if (Sha256Hex(*stored) != doc.Hash) {
      fail("stored copy does not match its hash: " + doc.PDFPath);
    }
    struct stat st {};
    if (::stat(doc.RecordPath.c_str(), &st) != 0) fail("record missing: " + doc.RecordPath);
  }
  // A ledger without rows may lack its header.
  if (state.ledgerExists && !state.ledgerRows.empty() &&
      state.ledgerHeader !=
          CsvRow{"id", "date", "vendor", "amount", "category", "summary", "pdf_path"}) {
    fail("ledger header missing");
  }
  std::map<std::string, int> rows;
  for (const CsvRow& row : state.ledgerRows) {
    if (row.size() != 7) fail("ledger row of " + std::to_string(row.size()) + " fields");
    if (!row.empty()) ++rows[row[0]];
  }
  // Checked both ways: each row must belong to an expense in the index, and below each expense
  // must have a row.
  for (const auto& [id, n] : rows) {
    if (!expenses.contains(id)) fail("ledger row for " + id + ", which is no catalogued expense");
    if (n > 1) fail("ledger holds " + std::to_string(n) + " rows for " + id);
  }
  for (const std::string& id : expenses) {
    if (!rows.contains(id)) fail("no ledger row for expense " + id);
  }
  return broken;
}

}  // namespace tessaly::testing
