// The index journal: the catalogue's changes since the index file was last
// written whole, in <data root>/index/journal beside it. A change is durable
// once its line is appended and flushed; the index file is rewritten now and
// then, and the lines it holds are cut away after that.
//
// Each line is one JSON record with its own checksum:
//   {"sequence":"17","put":[<document>,...],"remove":["<ID>",...],"check":"<8 hex>"}
// The sequence counts up by one from line to line (it goes on across cuts);
// the check is the CRC-32 of the line's bytes before `,"check":`. A record
// holds the state of every document it names, not a difference, so playing
// the records again onto an index that already holds some of them gives the
// same catalogue.
//
// (Not to be confused with processor/journal.h, the marks of edits, deletes
// and restores under way.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "processor/document.h"

namespace tessaly::processor {

// One change to the catalogue, committed as a whole: the documents put in
// (each replacing any with its ID), then the IDs removed.
struct IndexJournalRecord {
  uint64_t sequence = 0;
  std::vector<DocumentRef> puts;
  std::vector<std::string> removals;
};

// The line for `record`, line feed included.
std::string IndexJournalLine(const IndexJournalRecord& record);

// Reads one line (without its line feed). Fails with "the checksum does not
// match" for a line whose check fails or is missing (a torn line among
// them), and with the reason for a line whose text is no record.
Result<IndexJournalRecord> DecodeIndexJournalLine(std::string_view line);

// What a journal's text holds.
struct IndexJournalReading {
  std::vector<IndexJournalRecord> records;  // in order, each applied once
  std::vector<uint64_t> offsets;            // where each record's line begins
  // The bytes of the lines read; a dropped last line lies after them.
  uint64_t goodBytes = 0;
  // Why the last line was dropped, when it was: torn (no line feed) or its
  // checksum does not match. That change was never acknowledged.
  std::string droppedLast;
  // Lines that repeated the line before them byte for byte, skipped.
  std::vector<size_t> repeatedLines;
};

// Reads a journal's text. Fails, naming the line ("line 3: ..."), on a bad
// line that is not the last one, on a line whose text is no record, and on a
// record whose sequence does not follow the one before it; never drops what
// follows a bad line.
Result<IndexJournalReading> ReadIndexJournalText(std::string_view text);

// Reads the journal at `path`; a missing file (or folder) reads as an empty
// journal.
// Fails as ReadIndexJournalText does, within "<path>: ...".
Result<IndexJournalReading> ReadIndexJournal(const std::string& path);

// The journal file, for appending and cutting. One writer at a time: the
// caller serialises every call.
class IndexJournal {
 public:
  // For the journal at `path`, which holds `reading` (ReadIndexJournal's, or
  // an empty reading for a missing file). Opens nothing yet.
  IndexJournal(std::string path, const IndexJournalReading& reading);
  ~IndexJournal();
  IndexJournal(const IndexJournal&) = delete;
  IndexJournal& operator=(const IndexJournal&) = delete;

  const std::string& path() const { return path_; }
  // The sequence the next record gets.
  uint64_t nextSequence() const { return nextSequence_; }
  // The records in the file, found at start or appended since the last cut.
  size_t records() const { return lines_.size(); }

  // Appends `record` (its sequence set to nextSequence()) and flushes it,
  // and the folder's entry when the file is new. Should the path name
  // another file than the one open (the journal was moved or replaced), that
  // file is read and appended to instead. A line dropped at start
  // is cut off first. On failure the file is cut back to its end before, so
  // that no torn line stays in the middle, and the sequence is not used.
  Status Append(IndexJournalRecord record);

  // Removes the records before sequence `first`: the file is replaced by
  // one holding only those from `first` on, flushed with its folder.
  Status CutBefore(uint64_t first);

 private:
  Status open();
  void adopt(const IndexJournalReading& reading);

  struct Line {
    uint64_t sequence;
    uint64_t offset;  // where it begins in the file
  };
  const std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;       // the bytes of good lines
  bool mustTrim_ = false;   // the file holds a dropped line after size_
  bool readAgain_ = false;  // the file was replaced: what it holds is read at the next open
  uint64_t nextSequence_ = 1;
  std::vector<Line> lines_;
};

}  // namespace tessaly::processor
