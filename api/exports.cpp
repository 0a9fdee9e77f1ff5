// GET /find.csv and GET /export.zip: what /find finds, taken out.
#include "api/exports.h"

#include <chrono>
#include <memory>
#include <vector>

#include "api/file_response.h"
#include "api/find.h"
#include "api/server.h"
#include "api/stored_file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/zip_writer.h"
#include "processor/ledger.h"
#include "processor/processor.h"
#include "processor/record.h"
#include "processor/store.h"

namespace tessaly::api {
namespace {

// Rows are handed to the connection in pieces of about this size.
constexpr size_t kCsvPiece = 64 << 10;

std::string TagsText(const processor::Document& doc) {
  std::string text;
  // The separator goes in only once there is text before it, so the tags "a" and "b" give "a; b"
  // and no tags give an empty cell.
  for (const std::string& tag : doc.Tags) text += (text.empty() ? "" : "; ") + tag;
  return text;
}

// Every match of the query string's /find parameters, in their order; or
// why /find would refuse them.
tessaly::expected<std::vector<processor::DocumentRef>, QueryRefusal> AllMatches(
    const processor::Processor& proc, std::string_view rawQuery) {
  // The query goes through /find's own reader, so an export refuses what /find refuses, with the
  // same status and text. A malformed `limit` is refused here too, though its value is dropped
  // below.
  auto params = ReadFindParams(rawQuery);
  if (!params) return tessaly::unexpected(params.error());
  processor::FindRequest request = std::move(params->request);
  // Both are overwritten after the reading: "limit=20&offset=40" still gives every match from the
  // first on.
  request.offset = 0;
  request.limit = SIZE_MAX;
  processor::FindResult found = proc.Find(request);
  std::vector<processor::DocumentRef> docs;
  docs.reserve(found.page.size());
  for (processor::FoundDocument& match : found.page) docs.push_back(std::move(match.doc));
  return docs;
}

// Used as the modification time of a document's entries in the archive, both the stored copy and
// the record.
std::time_t ModifiedAt(const processor::Document& doc) {
  return std::chrono::system_clock::to_time_t(doc.ProcessedAt.seconds);
}

// A download under `filename` whose body `produce` makes as it is sent.
Response Download(std::string_view type, std::string_view filename,
                  std::function<void(const BodyWriter&)> produce) {
  Response resp;
  resp.headers["Content-Type"] = std::string(type);
  resp.headers["Content-Disposition"] = ContentDisposition("attachment", filename);
  resp.headers["X-Content-Type-Options"] = "nosniff";
  resp.headers["Cache-Control"] = "no-store";
  // `produce` runs after the handler has returned, so it has to own what it uses. The callers
  // below capture a shared pointer and a string by value, and nothing of the request.
  resp.produce = std::move(produce);
  return resp;
}

}  // namespace

std::string FoundCsvHeader(bool withFile) {
  std::string header(processor::kLedgerHeader);
  // Drops the last character of the ledger's header, which has to be its line feed, so that more
  // columns can follow on the same line. The return puts the line feed back.
  header.pop_back();
  header += ",tags,note";
  if (withFile) header += ",file";
  return header + '\n';
}

std::string FoundCsvRow(const processor::Document& doc, bool withFile, std::string_view file) {
  // The cells must stay in the order of the names in FoundCsvHeader, and one CSV must use the same
  // `withFile` for its header and its rows, or the columns shift.
  std::string row = processor::LedgerCells(doc) + ',' + processor::QuotedTextCell(TagsText(doc)) +
                    ',' + processor::QuotedTextCell(doc.Note);
  if (withFile) row += ',' + processor::QuotedTextCell(file);
  return row + '\n';
}

std::string ExportedCopyName(std::string_view baseDir, const processor::Document& doc) {
  return "store/" + BaseName(processor::StoredCopy(baseDir, doc));
}

// A category without a folder name puts the record straight under records/: ID "42" gives
// "records/42.md", and with the folder "tax" it gives "records/tax/42.md".
std::string ExportedRecordName(const processor::Document& doc) {
  const std::string folder = processor::sanitizeCategory(doc.Category);
  return "records/" + (folder.empty() ? "" : folder + "/") + doc.ID + ".md";
}

Response Server::handleFindCsv(const Request& req) {
  auto docs = AllMatches(*proc, req.rawQuery);
  if (!docs) return ErrorResponse(docs.error().status, docs.error().text);
  // A std::function must be copyable. Through the shared pointer its copies refer to one list of
  // matches instead of copying it.
  auto matches = std::make_shared<const std::vector<processor::DocumentRef>>(std::move(*docs));
  return Download("text/csv; charset=utf-8", "documents.csv", [matches](const BodyWriter& write) {
    std::string piece = FoundCsvHeader(false);
    for (const processor::DocumentRef& doc : *matches) {
      piece += FoundCsvRow(*doc, false);
      if (piece.size() >= kCsvPiece) {
        // False means that no more is wanted, so the remaining rows are not even built.
        if (!write(piece)) return;
        piece.clear();
      }
    }
    // Sends what the loop left over. Without matches this is the header line alone.
    write(piece);
  });
}

Response Server::handleExportZip(const Request& req) {
  auto docs = AllMatches(*proc, req.rawQuery);
  if (!docs) return ErrorResponse(docs.error().status, docs.error().text);
  auto matches = std::make_shared<const std::vector<processor::DocumentRef>>(std::move(*docs));
  const std::string baseDir = proc->BaseDir();
  return Download("application/zip", "documents.zip", [matches, baseDir](const BodyWriter& write) {
    ZipWriter zip(write);
    // The CSV gathers in memory and becomes the last entry, because its `file` column is known
    // only after each copy has been tried.
    std::string csv = FoundCsvHeader(true);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The answer is already being sent by now, so a failure can no longer become an error status.
    // It ends the body early and is logged.
    auto stop = [&zip](const Error& error) {
      // A reader that leaves early is no fault of the archive's.
      if (!zip.sinkStopped()) Log("Export cut off: " + error.text());
    };
    for (const processor::DocumentRef& doc : *matches) {
      const std::string copyName = ExportedCopyName(baseDir, *doc);
      // Stays so when the copy cannot be opened. The export goes on, and the document still gets
      // its record and its row.
      std::string file = "missing";
      if (Result<OpenedFile> copy = OpenStoredCopy(baseDir, *doc); copy) {
        Result<uint64_t> held = zip.AddFile(copyName, copy->fd.get(), copy->size, ModifiedAt(*doc));
        if (!held) return stop(held.error());
        // The file may have shrunk since it was opened. If 900 of 1000 bytes went in, the entry
        // stays and the row says "cut short: " before its name.
        file = *held == copy->size ? copyName : "cut short: " + copyName;
      }
      if (Status added =
              zip.AddText(ExportedRecordName(*doc), processor::RecordText(*doc), ModifiedAt(*doc));
          !added) {
        return stop(added.error());
      }
      csv += FoundCsvRow(*doc, true, file);
    }
    if (Status added = zip.AddText(std::string(kExportCsvName), csv, now); !added) {
      return stop(added.error());
    }
    if (Status finished = zip.Finish(); !finished) stop(finished.error());
  });
}

}  // namespace tessaly::api
