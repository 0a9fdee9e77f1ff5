#include "processor/pipeline.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "processor/record.h"
#include "processor/store.h"

namespace tessaly::processor {

Pipeline::Pipeline(std::string root, Catalogue& docs, Ledger& expenses, Uploads& inbox,
                   const Analyzer& analysis, Claims& working, Resaver& saves)
    : baseDir(std::move(root)),
      catalogue(docs),
      ledger(expenses),
      uploads(inbox),
      analyzer(analysis),
      claimedIds(working),
      resaver(saves) {}

Result<Archived> Pipeline::ProcessFile(const std::string& path) {
  // Runs for one path go one at a time: a file handed over twice is archived
  // by whichever run comes first.
  Claims::Claim pathClaim(paths, path);
  if (pathClaim.waited() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    // The run we waited for archived it and removed it.
    return Archived{.duplicate = true};
  }
  auto outcome = process({.path = path, .logPath = path, .filename = BaseName(path)});
  if (!outcome) return tessaly::unexpected(std::move(outcome.error()));
  if (!outcome->saved) finishLater(*outcome, path, outcome->read);
  return outcome->archived;
}

Result<Archived> Pipeline::ProcessUpload(Upload& upload) {
  auto outcome = process({.path = upload.path(),
                          .logPath = uploads.FreePath(upload.filename()),
                          .filename = upload.filename()});
  if (!outcome) {
    uploads.Keep(upload, &outcome.error());
    return tessaly::unexpected(std::move(outcome.error()));
  }
  // Until the index is saved, the upload waits in the inbox, where the next
  // start finds it should the service stop first.
  if (!outcome->saved) {
    if (auto kept = uploads.Keep(upload, nullptr)) finishLater(*outcome, kept->path, kept->file);
  }
  return std::move(outcome->archived);
}

void Pipeline::finishLater(const Outcome& outcome, const std::string& path,
                           const FileIdentity& file) {
  resaver.After(outcome.version, outcome.archived.id, "remove " + EscapeControl(path),
                [this, doc = outcome.follow, path, file]() -> Status {
                  // A change since then has made the ledger agree already.
                  if (doc && catalogue.Get(doc->ID) == doc) ledger.Follow(doc);
                  RemoveIfSame(path, file);
                  return {};
                });
}

Result<Pipeline::Outcome> Pipeline::process(const Input& input) {
  Log("Processing: " + EscapeControl(input.logPath));
  // The file is read in pieces each time it is needed (hashed, sent,
  // stored), never held whole; that it held still in between is checked.
  auto file = FileReader::Open(input.path);
  if (!file) return Fail("failed to read file", file.error());
  Sha256Hasher hasher;
  Status read = file->ForEachPiece([&hasher](std::string_view piece) {
    hasher.Update(piece);
    return Status{};
  });
  if (read) read = file->CheckUnchanged();
  if (!read) return Fail("failed to read file", read.error());

  const std::string hash = hasher.HexDigest();
  // Runs for one ID go one at a time too, so one content is analysed and
  // archived once, and a second content with the same ID is caught below.
  Claims::Claim idClaim(claimedIds, hash.substr(0, 12));
  return archive(input, *file, hash);
}

Result<Pipeline::Outcome> Pipeline::archive(const Input& input, const FileReader& file,
                                            const std::string& hash) {
  const std::string shortHash = hash.substr(0, 12);
  const Catalogue::Known known = catalogue.Lookup(hash, shortHash);
  if (known.hash) return alreadyArchived(input, file.identity(), shortHash, known.version);

  const std::string ext = ToLowerSimple(Extension(input.filename));
  const std::string_view mimeType = MediaTypeOf(input.filename);
  if (mimeType.empty()) return Fail("unsupported file type: " + ext);
  if (known.id) {
    return Fail("document ID " + shortHash + " already belongs to a different content");
  }
  // An empty file is one whose writer has not started yet, not a document.
  if (file.size() == 0) return Fail("file is empty");

  auto result = analyzer.Analyze(file, mimeType);
  // What was sent is what was hashed only while the file held still.
  if (Status same = file.CheckUnchanged(); !same) return Fail("failed to read file", same.error());
  if (!result) return Fail(analyzer.FailureContext(), result.error());

  auto doc = std::make_shared<Document>();
  doc->ID = shortHash;
  doc->Hash = hash;
  doc->Filename = input.filename;
  ApplyAnalysis(*doc, *result);
  doc->ProcessedAt = Timestamp::Now();
  if (Status laid = layOut(file, ext, *doc); !laid) {
    return tessaly::unexpected(std::move(laid.error()));
  }
  return commit(input, file.identity(), std::move(doc));
}

Pipeline::Outcome Pipeline::alreadyArchived(const Input& input, const FileIdentity& read,
                                            const std::string& id, uint64_t version) {
  Log("Already processed: " + EscapeControl(input.logPath) + " (hash: " + id + ")");
  // The document may still wait for a save that holds it; so does its input.
  if (!catalogue.Saved(version)) {
    return Outcome{.archived = {.id = id, .duplicate = true},
                   .saved = false,
                   .version = version,
                   .read = read};
  }
  RemoveIfSame(input.path, read);
  return Outcome{.archived = {.id = id, .duplicate = true}, .read = read};
}

Status Pipeline::layOut(const FileReader& file, const std::string& ext, Document& doc) {
  // The copy holds exactly the bytes that were hashed and analysed.
  const std::string storePath = StorePath(baseDir, doc.ID, ext);
  (void)MakeDirs(DirName(storePath));  // a failure shows in the write below
  if (auto stored = WriteFile(
          storePath, [&file](const PieceSink& put) { return file.ForEachPiece(put); }, 0666);
      !stored) {
    return Fail(ext == ".pdf" ? "failed to store PDF" : "failed to store file", stored.error());
  }
  if (Status same = file.CheckUnchanged(); !same) {
    ::unlink(storePath.c_str());
    return Fail("failed to read file", same.error());
  }
  doc.PDFPath = storePath;

  const std::string recordPath = RecordPath(baseDir, doc.Category, doc.ID);
  if (auto written = WriteRecord(recordPath, doc); !written) {
    return Fail("failed to write record", written.error());
  }
  doc.RecordPath = recordPath;
  return {};
}

Pipeline::Outcome Pipeline::commit(const Input& input, const FileIdentity& read,
                                   std::shared_ptr<Document> doc) {
  const std::string category = doc->Category;
  DocumentRef committed = doc;
  Outcome outcome{.archived = {.id = doc->ID}, .read = read};
  if (auto saved = catalogue.Commit(std::move(doc)); !saved) {
    // The input stays in the inbox until a later save holds the document,
    // so that the next start archives it again should none come first; its
    // ledger row waits for that save, or for the start that finds it
    // catalogued.
    Log("Failed to save index: " + EscapeControl(saved.error().text()));
    outcome.saved = false;
    outcome.version = catalogue.Version();
    outcome.follow = committed;
  } else {
    // The ledger follows the saved catalogue: the row is written once the
    // index holding the document is on disk.
    ledger.Follow(committed);
    RemoveIfSame(input.path, read);
  }
  Log("Processed: " + EscapeControl(input.filename) + " -> " + EscapeControl(category) + " (" +
      committed->ID + ")");
  return outcome;
}

}  // namespace tessaly::processor
