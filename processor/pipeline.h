// The pipeline: one input file in, one archived document out. A run reads
// and hashes the file, has it analysed, stores the copy, writes the record,
// commits the document to the catalogue (and so to the index file), has the
// ledger follow, and removes the input. When the index cannot be saved, the
// last two steps wait in the Resaver for a save that holds the document. The
// input is read in pieces for each step that needs it, never held whole.
#pragma once

#include <string>

#include "common/error.h"
#include "common/file.h"
#include "processor/analyzer.h"
#include "processor/catalogue.h"
#include "processor/claims.h"
#include "processor/ledger.h"
#include "processor/resaver.h"
#include "processor/uploads.h"

namespace tessaly::processor {

// What became of an input whose run did not fail.
struct Archived {
  std::string id;          // the document's ID
  bool duplicate = false;  // its content was archived already, under this name or another
};

// Runs may go on several threads at once. The pieces it is built with are
// not owned: the Processor owns them, and the pipeline, together.
class Pipeline {
 public:
  // `claimedIds` holds the document IDs that a run or a change works on.
  Pipeline(std::string baseDir, Catalogue& catalogue, Ledger& ledger, Uploads& uploads,
           const Analyzer& analyzer, Claims& claimedIds, Resaver& resaver);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Processor::ProcessFile; success gives the document's ID (empty when a
  // run this one waited for archived the file) and whether it was a
  // duplicate.
  Result<Archived> ProcessFile(const std::string& path);

  // Processor::ProcessUpload.
  Result<Archived> ProcessUpload(Upload& upload);

 private:
  // Where a run reads its input, which path its log lines name, and the
  // document's file name.
  struct Input {
    std::string path;
    std::string logPath;
    std::string filename;
  };
  // How a run that did not fail ended: archived now, or its content already
  // was. Unless the index on disk holds the document, the input must stay
  // until a save holds `version`, and the ledger follows `follow` then.
  struct Outcome {
    Archived archived;
    bool saved = true;
    uint64_t version = 0;
    DocumentRef follow;  // nullptr: the ledger has nothing to follow
    FileIdentity read;   // the version of the input that was read
  };
  // The run once its path is held: reads, hashes and archives the file.
  Result<Outcome> process(const Input& input);
  // The run's steps after the input was hashed and its content's ID claimed:
  // analyses the file, lays out its files and commits the document.
  Result<Outcome> archive(const Input& input, const FileReader& file, const std::string& hash);
  // The outcome for an input whose content the catalogue holds, as `id`
  // since version `version`: the input goes now when that version is saved.
  Outcome alreadyArchived(const Input& input, const FileIdentity& read, const std::string& id,
                          uint64_t version);
  // Stores the copy of `file` (extension `ext`) and writes the record of
  // `doc`, setting its PDFPath and RecordPath.
  Status layOut(const FileReader& file, const std::string& ext, Document& doc);
  // Commits `doc` to the catalogue; once the index holding it is saved, the
  // ledger follows and the input goes.
  Outcome commit(const Input& input, const FileIdentity& read, std::shared_ptr<Document> doc);
  // Has the Resaver finish an outcome whose index is not saved: the ledger
  // follows and the input at `path` goes, while it is still `file`.
  void finishLater(const Outcome& outcome, const std::string& path, const FileIdentity& file);

  // Set once at construction.
  const std::string baseDir;
  Catalogue& catalogue;
  Ledger& ledger;
  Uploads& uploads;
  const Analyzer& analyzer;
  Claims& claimedIds;
  Resaver& resaver;

  // Input paths that a run is working on: a second run for one waits.
  Claims paths;
};

}  // namespace tessaly::processor
