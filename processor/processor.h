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
// mapping), spaces, '/' and control characters turned into '-'; empty for
// "", "." and "..", meaning the records folder itself.
std::string sanitizeCategory(std::string_view cat);

class Processor {
 public:
  // Builds the processor and loads the catalogue from <baseDir>/index/master.json,
  // removes the leftovers of a run that was cut off, and writes the ledger
  // rows that catalogued expenses lack. Never fails: a missing or unreadable
  // index starts an empty catalogue.
  explicit Processor(Settings settings);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Archives the file at `path` (a file in the inbox, in practice): stored
  // copy, Markdown record, catalogue entry, index file, ledger row for an
  // expense; then removes the input, but only while `path` still names the
  // very file that was read (same device, inode, size and modification time),
  // and only once the index holding the document is saved (otherwise the
  // next start archives the input again). Success means the file is
  // archived, or its content already was. On failure the input stays where
  // it is and the error reads as a chain ("Kimi analysis failed: API error
  // 401: ..."); Error::mayPass() tells a failure that may pass by itself. An
  // empty file fails with "file is empty" before it is analysed. Runs for one
  // path, and runs for one content, go one at a time: a later one waits and
  // then ends as a duplicate.
  Status ProcessFile(const std::string& path);

  // An upload's file, created under a temporary name in the inbox that the
  // watcher never takes. Removed when the object goes, unless a failed run
  // left it under an inbox name.
  class Upload {
   public:
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    const std::string& path() const { return path_; }  // the temporary name
    int fd() const { return fd_.get(); }               // open for reading and writing

   private:
    friend class Processor;
    Upload(std::string path, std::string filename, FileDescriptor fd)
        : path_(std::move(path)), filename_(std::move(filename)), fd_(std::move(fd)) {}
    std::string path_;
    std::string filename_;  // the client's name, a last path element
    FileDescriptor fd_;
    bool kept_ = false;  // renamed to an inbox name
  };

  // Creates a new temporary file (mode 0666 before the umask) in the inbox
  // for an upload named `filename` (a last path element). Fails with "open
  // <inbox>/<filename>: is a directory" when that inbox name is a directory,
  // and with the system's error when the inbox cannot be written.
  Result<std::unique_ptr<Upload>> CreateUpload(std::string_view filename);

  // Archives the upload's file (written and flushed by the caller) like
  // ProcessFile; the log names the free inbox name for the client's file
  // name ("inbox/scan.pdf", else "inbox/scan (1).pdf", ...), the document's
  // Filename is the client's name. On success the temporary file is removed.
  // On failure, or when the index could not be saved, it is renamed to the
  // free inbox name so that a later run archives it, and is reported by
  // TakeFailedUploads.
  Status ProcessUpload(Upload& upload);

  // An upload left in the inbox after its run failed.
  struct FailedUpload {
    std::string path;      // the inbox name it was left under
    FileIdentity file;     // the file as it was left
    bool mayPass = false;  // the failure may pass by itself: worth a retry
    std::optional<std::chrono::seconds> retryAfter;  // asked for by the analysis service
  };
  // The uploads left in the inbox since the last call, oldest first.
  std::vector<FailedUpload> TakeFailedUploads();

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
  // header first when the file does not exist; does nothing when the ledger
  // already has a row for its ID. A row whose write fails part-way is cut off
  // again, so the file never holds part of a row.
  Status exportExpense(const Document& doc);

  // Removes the service's own leftovers of an earlier run that was cut off:
  // temporary upload files in the inbox and temporary index files, when the
  // process that made them is gone. Called by the constructor.
  void removeLeftovers();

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

  // Where a run reads its input, which path its log lines name, and the
  // document's file name.
  struct Input {
    std::string path;
    std::string logPath;
    std::string filename;
  };
  // How a run that did not fail ended.
  enum class Outcome {
    kArchived,      // archived now, or its content already was; the input is done with
    kIndexNotSaved  // archived, but the index could not be saved: the input must stay
  };
  // The pipeline once its path is held: reads, hashes and archives the file.
  Result<Outcome> process(const Input& input);
  // The pipeline's steps after the input was read and its content claimed.
  Result<Outcome> archive(const Input& input, const std::string& data, const std::string& hash,
                          const FileIdentity& read);
  // Renames a failed upload's file to the free inbox name and reports it.
  void keepUpload(Upload& upload, const Error* failure);
  // The first variant of `filename` that is free in the inbox.
  std::string freeInboxPath(std::string_view filename) const;

  // Ledger rows of catalogued expenses: written in processed_at order, each
  // ID once. Rows that cannot be written now wait for the next try.
  void queueLedgerRow(DocumentRef doc);
  void flushLedger();
  // The catalogue's expenses without a row are queued and written.
  void reconcileLedger();
  // exportExpense's work. Requires ledgerMu.
  Status appendRow(const Document& doc);
  // Reads the IDs that have rows when the ledger file is not the one last
  // read or written. Requires ledgerMu.
  Status refreshLedgerIDs(int fd, const std::string& csvPath);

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

  std::mutex failedUploadsMu;
  std::vector<FailedUpload> failedUploads;  // guarded by failedUploadsMu

  // Serialises the ledger's writes and guards what is known of it.
  std::mutex ledgerMu;
  std::set<std::string> ledgerIDs;         // IDs with a row; guarded by ledgerMu
  std::optional<FileIdentity> ledgerFile;  // the file ledgerIDs describes; guarded by ledgerMu
  std::vector<DocumentRef> ledgerPending;  // rows still to write; guarded by ledgerMu
};

// The service's settings: data root <HOME>/documents, key from
// FIREWORKS_API_KEY (a warning and the placeholder "MISSING_CREDENTIALS"
// when it is empty), the Fireworks endpoint.
Settings ServiceSettings();

// The service's processor, built with ServiceSettings().
std::unique_ptr<Processor> New();

}  // namespace tessaly::processor
