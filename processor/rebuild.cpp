/*
 * Rebuilds the document catalogue by gathering what each source on disk says per document ID, then
 * deciding each ID on its own. RebuildCatalogue fills one map of ArchiveFiles from the journal,
 * records, ledger, trash, stored copies and inbox, and only then passes its entries to
 * RecoverDocument. The inbox comes last because it only marks IDs that another source has named.
 * Problems travel as text into the report, which LogRebuild writes out. RebuildReason tells
 * whether a rebuild is due, and Replay folds journal records into the map it starts from.
 */
#include "processor/rebuild.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "processor/archive_files.h"
#include "processor/record.h"
#include "processor/store.h"
#include "processor/trash.h"

namespace tessaly::processor {
namespace {

void Unrecovered(RecoveredDocument& out, std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    if (std::find(out.unrecovered.begin(), out.unrecovered.end(), field) == out.unrecovered.end()) {
      out.unrecovered.emplace_back(field);
    }
  }
}

// The journal's document against the files that are there.
RecoveredDocument FromJournal(std::string_view baseDir, const ArchiveFiles& files) {
  RecoveredDocument out;
  // A journalled ID without a document was removed: nothing is listed, and a copy still in the
  // store is only reported.
  if (!files.journal) {
    if (!files.copies.empty()) out.problems.push_back("removed, but a stored copy is still there");
    return out;
  }
  const Document& doc = *files.journal;
  const std::string copy = StoredCopy(baseDir, doc);
  auto found = std::find_if(files.copies.begin(), files.copies.end(),
                            [&copy](const FoundCopy& c) { return c.path == copy; });
  if (found == files.copies.end()) {
    out.problems.push_back("no stored copy");
  } else if (found->hash && *found->hash != doc.Hash) {
    out.problems.push_back("its stored copy " + copy + " does not match its hash");
  }
  if (files.records.empty()) out.problems.push_back("no record");
  out.doc = doc;
  return out;
}

}  // namespace

RecoveredDocument RecoverDocument(std::string_view baseDir, std::string_view id,
                                  const ArchiveFiles& files) {
  // The journal outranks the other sources, so for an ID it names neither the inbox nor the trash
  // is looked at.
  if (files.journalled) return FromJournal(baseDir, files);
  RecoveredDocument out;
  if (files.inInbox) {
    out.problems.push_back("its paper waits in the inbox, and is archived again");
    return out;
  }
  // A deleted document's copy lies in the trash; one in the store beside a
  // trash entry is the same content archived again.
  if (files.inTrash && files.copies.empty()) {
    if (!files.records.empty()) {
      out.problems.push_back("in the trash, but a record is still among the records");
    }
    if (files.ledger) out.problems.push_back("in the trash, but the ledger still has its row");
    return out;
  }

  Document doc;
  doc.ID = std::string(id);
  const FoundRecord* record = nullptr;
  // Unreadable records are reported and passed over, and the latest modification time wins among
  // the rest; on a tie the first found stays. With times 80, 90 and an unreadable 100, the record
  // of 90 is taken.
  for (const FoundRecord& found : files.records) {
    if (!found.read) {
      out.problems.push_back("its record " + found.path +
                             " cannot be read: " + found.read.error().text());
    } else if (record == nullptr || found.modified > record->modified) {
      record = &found;
    }
  }
  if (record != nullptr && files.records.size() > 1) {
    out.problems.push_back(std::to_string(files.records.size()) + " records; the newest, " +
                           record->path + ", is taken");
  }
  if (record != nullptr) {
    const Document& read = *record->read;
    doc.Filename = read.Filename;
    doc.Category = read.Category;
    doc.ProcessedAt = read.ProcessedAt;
    doc.PDFPath = read.PDFPath;
    doc.Summary = read.Summary;
    doc.FullText = read.FullText;
    doc.RecordPath = record->path;
  } else {
    if (files.records.empty()) out.problems.push_back("no record");
    Unrecovered(out, {"filename", "processed_at", "full_text"});
  }

  if (files.ledger) {
    const LedgerRow& row = *files.ledger;
    doc.IsExpense = true;
    doc.Amount = row.amount;
    doc.Vendor = row.vendor;
    doc.Date = row.date;
    // A readable record outranks the ledger: its category and summary stay, and a differing row is
    // only reported. Without one, the row supplies both and the stored path as well.
    if (record == nullptr) {
      doc.Category = row.category;
      doc.Summary = row.summary;
      doc.PDFPath = row.pdfPath;
    } else {
      if (row.category != doc.Category) {
        out.problems.push_back("the ledger's category differs from the record's");
      }
      if (row.summary != doc.Summary) {
        out.problems.push_back("the ledger's summary differs from the record's");
      }
    }
  } else {
    // No row: no expense, as the ledger follows the catalogue; the fields
    // that only expenses keep in a file are not known.
    Unrecovered(out, {"amount", "vendor", "date"});
    if (record == nullptr) Unrecovered(out, {"category", "summary"});
  }

  // The copy the record names first, then any other.
  std::vector<const FoundCopy*> copies;
  for (const FoundCopy& copy : files.copies) copies.push_back(&copy);
  // Only file names are compared, so a copy in another folder than the recorded one still comes
  // first. The stable partition keeps the others in the order found.
  std::stable_partition(copies.begin(), copies.end(), [&doc](const FoundCopy* copy) {
    return !doc.PDFPath.empty() && BaseName(copy->path) == BaseName(doc.PDFPath);
  });
  const FoundCopy* good = nullptr;
  // The ID must be the start of the copy's SHA-256. The first copy that passes becomes the
  // document's and a later one is reported as another copy, so the order set above decides.
  for (const FoundCopy* copy : copies) {
    if (!copy->hash) {
      out.problems.push_back("its stored copy " + copy->path +
                             " cannot be read: " + copy->hash.error().text());
    } else if (!copy->hash->starts_with(doc.ID)) {
      out.problems.push_back("its stored copy " + copy->path + " does not give its ID (SHA-256 " +
                             *copy->hash + ")");
    } else if (good == nullptr) {
      good = copy;
    } else {
      out.problems.push_back("another stored copy " + copy->path);
    }
  }
  if (good != nullptr) {
    doc.Hash = *good->hash;
    doc.PDFPath = good->path;
  } else {
    if (files.copies.empty()) out.problems.push_back("no stored copy");
    Unrecovered(out, {"hash"});
    // With no verified copy the recorded path is kept; only an empty one is filled, from the first
    // copy found, although that copy failed its check.
    if (doc.PDFPath.empty() && !copies.empty()) doc.PDFPath = copies.front()->path;
  }
  // Has to follow the record and ledger steps, since the path is built from the category they
  // settle.
  if (doc.RecordPath.empty()) doc.RecordPath = RecordPath(baseDir, doc.Category, doc.ID);
  out.doc = std::move(doc);
  return out;
}

std::optional<std::string> RebuildReason(const IndexLoad& load, bool archiveHoldsFiles,
                                         bool journalFromTheStart) {
  if (!archiveHoldsFiles) return std::nullopt;
  switch (load.index) {
    case IndexLoad::File::kRead:
      return std::nullopt;
    case IndexLoad::File::kUnreadable:
      return "the index file cannot be read: " + load.unreadable;
    case IndexLoad::File::kMissing:
      break;
  }
  if (journalFromTheStart) return std::nullopt;
  return "the index file is missing";
}

JournalledDocuments Replay(const std::vector<IndexJournalRecord>& records) {
  JournalledDocuments docs;
  for (const IndexJournalRecord& record : records) {
    // Within one record removals are applied after puts, so an ID in both ends removed; across
    // records the later one wins.
    for (const DocumentRef& doc : record.puts) docs[doc->ID] = doc;
    // A removed ID stays in the map as nullptr instead of being erased: RecoverDocument then sees
    // it as journalled and does not bring it back from leftover files.
    for (const std::string& id : record.removals) docs[id] = nullptr;
  }
  return docs;
}

RebuiltCatalogue RebuildCatalogue(const std::string& baseDir, const JournalledDocuments& journal,
                                  std::string reason) {
  RebuiltCatalogue rebuilt;
  RebuildReport& report = rebuilt.report;
  report.reason = std::move(reason);
  report.at = Timestamp::Now();
  // Ordered by key, which is what puts the documents and the report's per-ID entries in ID order
  // at the end.
  std::map<std::string, ArchiveFiles> byId;

  for (const auto& [id, doc] : journal) {
    ArchiveFiles& files = byId[id];
    files.journalled = true;
    files.journal = doc;
  }
  report.from.journal = journal.size();

  for (ArchivedFile& file : ListRecords(baseDir)) {
    // A failed read is kept as an error in the same Result as a failed parse, so RecoverDocument
    // can report it under the ID; only readable records are counted.
    auto text = ReadFile(file.path);
    Result<Document> read = text ? ReadRecordText(*text, file.id)
                                 : Result<Document>(tessaly::unexpected(std::move(text.error())));
    if (read) ++report.from.records;
    byId[file.id].records.push_back({std::move(file.path), std::move(read), file.modified});
  }

  const std::string ledgerPath = JoinPath({baseDir, "exports", "expenses.csv"});
  // A ledger that does not exist just means no rows. Any other failure is reported with an empty
  // ID, and the rebuild goes on without rows.
  if (auto csv = ReadFile(ledgerPath)) {
    for (LedgerRow& row : ReadLedgerRows(*csv)) {
      ++report.from.ledgerRows;
      std::string id = row.id;
      byId[id].ledger = std::move(row);
    }
  } else if (csv.error().sysErrno() != ENOENT) {
    report.disagreements.push_back({"", "the ledger cannot be read: " + csv.error().text()});
  }

  for (const TrashEntry& entry : Trash(JoinPath({baseDir, "trash"})).List()) {
    byId[entry.doc->ID].inTrash = true;
    ++report.from.trash;
  }

  // The copies are hashed a few at once: an archive's copies are most of its
  // bytes.
  std::vector<std::pair<std::string, FoundCopy>> copies;
  for (ArchivedFile& file : ListStoredCopies(baseDir)) {
    copies.push_back({std::move(file.id), FoundCopy{std::move(file.path), std::string()}});
  }
  {
    // Each thread takes the next index from the shared counter, so no two touch the same element,
    // and the vector does not grow meanwhile; no lock is needed. With 10 copies 4 threads run,
    // with 2 copies 2, with none none.
    std::atomic<size_t> next{0};
    auto hash = [&] {
      for (size_t i = next++; i < copies.size(); i = next++) {
        copies[i].second.hash = Sha256OfFile(copies[i].second.path);
      }
    };
    const size_t threads = std::min<size_t>(4, copies.size());
    // Declared after the counter and the lambda, so it is destroyed first: the jthreads join at
    // the closing brace, before either goes away and before the hashes are read.
    std::vector<std::jthread> hashers;
    for (size_t i = 0; i < threads; ++i) hashers.emplace_back(hash);
  }
  report.from.copies = copies.size();
  for (auto& [id, copy] : copies) byId[id].copies.push_back(std::move(copy));
  // The inbox's files (not the uploads under way, dot-named) by content.
  const std::string inbox = JoinPath({baseDir, "inbox"});
  if (DIR* stream = ::opendir(inbox.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
      const std::string path = JoinPath({inbox, name});
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto hash = Sha256OfFile(path)) {
        // The first 12 characters of the content's hash serve as the ID. Looked up with find
        // rather than [], so that a file whose content no other source knows adds no entry, and so
        // no disagreement.
        if (auto found = byId.find(hash->substr(0, 12)); found != byId.end()) {
          found->second.inInbox = true;
        }
      }
    }
  }

  for (auto& [id, files] : byId) {
    RecoveredDocument recovered = RecoverDocument(baseDir, id, files);
    // Problems are taken before the check for a document, so an ID that is not listed still has
    // its disagreements reported.
    for (std::string& problem : recovered.problems) {
      report.disagreements.push_back({id, std::move(problem)});
    }
    if (!recovered.doc) continue;
    if (!recovered.unrecovered.empty()) {
      report.unrecovered.push_back({id, std::move(recovered.unrecovered)});
    }
    rebuilt.docs.push_back(std::make_shared<const Document>(std::move(*recovered.doc)));
  }
  report.documents = rebuilt.docs.size();
  return rebuilt;
}

void LogRebuild(const RebuildReport& report) {
  const RebuildSources& from = report.from;
  // The reason and the problems go through EscapeControl because they can carry file paths and
  // error texts.
  Log("Rebuilt the catalogue from the archive's files (" + EscapeControl(report.reason) + "): " +
      std::to_string(report.documents) + " documents, from " + std::to_string(from.records) +
      " records, " + std::to_string(from.ledgerRows) + " ledger rows, " +
      std::to_string(from.copies) + " stored copies and " + std::to_string(from.journal) +
      " documents of the journal; " + std::to_string(from.trash) + " documents stay in the trash");
  for (const RebuildReport::Problem& problem : report.disagreements) {
    Log("Rebuilt catalogue: " + (problem.id.empty() ? std::string() : problem.id + ": ") +
        EscapeControl(problem.problem));
  }
  for (const RebuildReport::Fields& fields : report.unrecovered) {
    std::string list;
    for (const std::string& field : fields.fields) list += (list.empty() ? "" : ", ") + field;
    Log("Rebuilt catalogue: " + fields.id + ": no file holds its " + list);
  }
}

}  // namespace tessaly::processor
