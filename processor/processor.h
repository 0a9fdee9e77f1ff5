// The processing core: the analysis client, the pipeline that turns one
// input file into an archived document, and the expense ledger, around the
// catalogue (processor/catalogue.h).
//
// One Processor exists for the life of the service. It owns the catalogue and
// every file under its data root except the inbox. All public operations may
// be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "processor/catalogue.h"
#include "processor/document.h"

namespace tessaly::processor {

// The outcome of one analysis.
struct KimiResult {
  std::string Category;
  std::string Summary;
  std::string FullText;
  bool IsExpense = false;
  std::string Amount;
  std::string Vendor;
  std::string Date;
};

// Reads the body of a 200 reply from the analysis service: its first JSON
// value, the first choice's message content, and the result object that the
// content holds (the fallback result, category "other", when it holds none).
// Fails with the JSON reader's error, a "json: cannot decode ..." error for
// a reply of the wrong shape, or "no response from API" when it has no choice.
Result<KimiResult> DecodeAnalysisReply(std::string_view body);

inline constexpr std::string_view kFireworksURL =
    "https://api.fireworks.ai/inference/v1/chat/completions";
inline constexpr std::string_view kKimiModel = "accounts/fireworks/models/kimi-k2-5-instruct";

struct Settings {
  std::string baseDir;  // the data root
  std::string apiKey;   // bearer token for the analysis service
  std::string apiURL = std::string(kFireworksURL);
  std::chrono::milliseconds analysisTimeout = std::chrono::seconds(120);
};

// The media type for a file name's extension, compared after lower-casing:
// ".pdf" application/pdf, ".png" image/png, ".jpg" and ".jpeg" image/jpeg;
// empty for every other extension.
std::string_view MediaTypeOf(std::string_view path);

// The folder name under records for a category: lower-cased (simple Unicode
// mapping), spaces and '/' turned into '-'; empty for "", "." and "..",
// meaning the records folder itself.
std::string sanitizeCategory(std::string_view cat);

class Processor {
 public:
  // Builds the processor and loads the catalogue from <baseDir>/index/master.json.
  // Never fails: a missing or unreadable index starts an empty catalogue.
  explicit Processor(Settings settings);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Archives the file at `path` (a file in the inbox, in practice): stored
  // copy, Markdown record, ledger row for an expense, catalogue entry, index
  // file; then removes the input (it stays when the index could not be
  // saved, so that the next start archives it again). Success means the file
  // is archived, or its content already was. On failure the input stays where
  // it is and the error reads as a chain ("Kimi analysis failed: API error
  // 401: ..."). Runs for one path, and runs for one content, go one at a
  // time: a later one waits and then ends as a duplicate.
  Status ProcessFile(const std::string& path);

  // A new file in the inbox that an upload is written into. While it lives,
  // pipeline runs for its path from elsewhere (the watcher, which sees the
  // file appear) wait; afterwards they leave that very file alone, since the
  // upload's own run has archived it or, after a failure, left it for the
  // next start.
  class Upload {
   public:
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }  // open for reading and writing

   private:
    friend class Processor;
    Upload(Processor& proc, std::string path, FileDescriptor fd)
        : proc_(proc), path_(std::move(path)), fd_(std::move(fd)) {}
    Processor& proc_;
    std::string path_;
    FileDescriptor fd_;
  };

  // Creates the file `path` (mode 0666 before the umask) for an upload. It
  // never replaces a file: when the name is taken, or another run is busy
  // with it, it fails with an error whose sysErrno() is EEXIST; when `path`
  // is a directory, with "open <path>: is a directory".
  Result<std::unique_ptr<Upload>> CreateUpload(const std::string& path);

  // ProcessFile for an upload's file; the document's Filename is `filename`,
  // the name the client sent, whatever name the file was saved under.
  Status ProcessUpload(const Upload& upload, std::string_view filename);

  // The document with exactly this ID, or nullptr.
  DocumentRef GetDocument(std::string_view id) const;

  // Every document, in no particular order; empty when there are none.
  std::vector<DocumentRef> ListDocuments() const;

  // Documents whose summary, full text, category or vendor contains `query`,
  // compared after simple Unicode lower-casing; nothing (not an empty list)
  // when none matches. An empty query matches every document.
  std::optional<std::vector<DocumentRef>> Search(std::string_view query) const;

  const std::string& BaseDir() const { return baseDir; }

  // The steps below are the pipeline's own; they are public so that tests can
  // drive them one at a time.

  // Writes the catalogue to the index file, replacing it as a whole
  // (Catalogue::Save).
  Status saveIndex();

  // Sends the document to the analysis service and reads its reply.
  Result<KimiResult> analyzeWithKimi(std::string_view data, std::string_view mimeType) const;

  // Appends one row for `doc` to <baseDir>/exports/expenses.csv, writing the
  // header first when the file does not exist.
  Status exportExpense(const Document& doc);

 private:
  // Holds `key` in one of the busy sets for a pipeline run's lifetime; waits
  // first while another run holds it.
  class Claim {
   public:
    Claim(Processor& proc, std::set<std::string>& held, std::string key);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Whether another run held the key when this one asked for it.
    bool waited() const { return waited_; }

   private:
    Processor& proc_;
    std::set<std::string>& held_;
    std::string key_;
    bool waited_ = false;
  };

  // The pipeline once its path is held: reads, hashes and archives the file.
  Status process(const std::string& path, std::string_view filename);
  // The pipeline's steps after the input was read and its content claimed.
  Status archive(const std::string& path, std::string_view filename, const std::string& data,
                 const std::string& hash);
  // Whether the file at `path` is an upload's own file that its request has
  // already handled; forgets the upload either way. Requires claimMu held.
  bool handledByUpload(const std::string& path);

  // Set once at construction.
  const std::string baseDir;
  const std::string apiKey;
  const std::string apiURL;
  const std::chrono::milliseconds analysisTimeout;

  // Every document archived, with the index file; locks of its own.
  Catalogue catalogue;

  // Paths and document IDs that a pipeline run is working on; a second run
  // for either waits for the first.
  std::mutex claimMu;
  std::condition_variable claimReleased;
  std::set<std::string> busyPaths;  // guarded by claimMu
  std::set<std::string> busyIDs;    // guarded by claimMu
  // Inbox paths of finished uploads whose creation the watcher has yet to
  // pass on, with the file the latest of them left behind (nothing when its
  // run removed it); guarded by claimMu.
  struct FileIdentity {
    dev_t dev;
    ino_t ino;
  };
  struct FinishedUploads {
    int unseen = 0;  // creations not yet passed on by the watcher
    std::optional<FileIdentity> left;
  };
  std::unordered_map<std::string, FinishedUploads> handledUploads;

  // Serialises the ledger's existence check and header write.
  std::mutex ledgerMu;
};

// The service's settings: data root <HOME>/documents, key from
// FIREWORKS_API_KEY (a warning and the placeholder "MISSING_CREDENTIALS"
// when it is empty), the Fireworks endpoint.
Settings ServiceSettings();

// The service's processor, built with ServiceSettings().
std::unique_ptr<Processor> New();

}  // namespace tessaly::processor
