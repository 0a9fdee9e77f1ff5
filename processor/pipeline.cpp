// The pipeline: one input file in, one archived document out.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "processor/processor.h"

namespace tessaly::processor {
namespace {

// Upload files are written in the inbox as "<prefix><pid>-<n>": a dot-name
// without a supported extension, which the watcher never takes.
constexpr std::string_view kUploadPrefix = ".tessaly-upload-";
// Further names tried when an upload's name is taken in the inbox.
constexpr int kMaxNameVariants = 1000;

std::string RecordText(const Document& doc) {
  std::string r;
  r.reserve(256 + doc.Summary.size() + doc.FullText.size());
  r += "# " + doc.Filename + "\n\n";
  r += "**ID:** " + doc.ID + "  \n";
  r += "**Original File:** " + doc.Filename + "  \n";
  r += "**Category:** " + doc.Category + "  \n";
  r += "**Processed:** " + FormatRFC3339(doc.ProcessedAt) + "  \n";
  r += "**Stored PDF:** " + doc.PDFPath + "\n\n";
  r += "## Summary\n\n" + doc.Summary + "\n\n";
  r += "## Full Text\n\n" + doc.FullText + "\n";
  return r;
}

// "scan.pdf", then "scan (1).pdf", "scan (2).pdf", ...
std::string NameVariant(std::string_view name, int variant) {
  if (variant == 0) return std::string(name);
  const std::string ext = Extension(name);
  return std::string(name.substr(0, name.size() - ext.size())) + " (" + std::to_string(variant) +
         ")" + ext;
}

// Whether the process `pid` may still be running.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the entries of `dir` named `<prefix><pid>-...` whose process is gone
// (or is this one, which has only just started).
void RemoveOrphans(const std::string& dir, std::string_view prefix) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    char* end = nullptr;
    const std::string rest(name.substr(prefix.size()));
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || *end != '-' || pid <= 0) continue;
    if (pid != ::getpid() && Alive(static_cast<pid_t>(pid))) continue;
    const std::string path = dir + "/" + std::string(name);
    if (::unlink(path.c_str()) == 0) Log("Removed leftover temporary file " + EscapeControl(path));
  }
  ::closedir(stream);
}

}  // namespace

std::string_view MediaTypeOf(std::string_view path) {
  const std::string ext = ToLowerSimple(Extension(path));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  return {};
}

std::string sanitizeCategory(std::string_view cat) {
  std::string folder = ToLowerSimple(cat);
  for (char& c : folder) {
    // Control characters (NUL among them) have no place in a folder name.
    if (c == ' ' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
  }
  if (folder == "." || folder == "..") folder.clear();
  return folder;
}

Processor::Claim::Claim(Processor& proc, std::set<std::string>& held, std::string key)
    : proc_(proc), held_(held), key_(std::move(key)) {
  std::unique_lock lock(proc_.claimMu);
  while (held_.contains(key_)) {
    waited_ = true;
    proc_.claimReleased.wait(lock);
  }
  held_.insert(key_);
}

Processor::Claim::~Claim() {
  {
    std::lock_guard lock(proc_.claimMu);
    held_.erase(key_);
  }
  proc_.claimReleased.notify_all();
}

void Processor::removeLeftovers() {
  RemoveOrphans(JoinPath({baseDir, "inbox"}), kUploadPrefix);
  // The index's temporary files lie beside the file it names.
  const std::string index = FollowLinks(JoinPath({baseDir, "index", "master.json"}));
  RemoveOrphans(DirName(index), std::string(BaseName(index)) + std::string(kReplaceTempInfix));
}

Status Processor::ProcessFile(const std::string& path) {
  // Runs for one path go one at a time: a file handed over twice is archived
  // by whichever run comes first.
  Claim pathClaim(*this, busyPaths, path);
  if (pathClaim.waited() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return {};  // the run we waited for archived it and removed it
  }
  auto outcome = process({.path = path, .logPath = path, .filename = BaseName(path)});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

Result<std::unique_ptr<Processor::Upload>> Processor::CreateUpload(std::string_view filename) {
  const std::string inbox = JoinPath({baseDir, "inbox"});
  const std::string target = JoinPath({inbox, std::string(filename)});
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(PosixError("open", target, EISDIR));
  }
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string temp = inbox + "/" + std::string(kUploadPrefix) + std::to_string(::getpid()) +
                             "-" + std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      return std::unique_ptr<Upload>(new Upload(temp, std::string(filename), std::move(fd)));
    }
    if (errno != EEXIST) return std::unexpected(PosixError("open", target, errno));
  }
}

Processor::Upload::~Upload() {
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

std::string Processor::freeInboxPath(std::string_view filename) const {
  const std::string inbox = JoinPath({baseDir, "inbox"});
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    const std::string path = JoinPath({inbox, NameVariant(filename, variant)});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return JoinPath({inbox, std::string(filename)});
}

Status Processor::ProcessUpload(Upload& upload) {
  auto outcome = process({.path = upload.path_,
                          .logPath = freeInboxPath(upload.filename_),
                          .filename = upload.filename_});
  if (!outcome) {
    keepUpload(upload, &outcome.error());
    return std::unexpected(std::move(outcome.error()));
  }
  // An index that could not be saved leaves the upload for the next start.
  if (*outcome == Outcome::kIndexNotSaved) keepUpload(upload, nullptr);
  return {};
}

void Processor::keepUpload(Upload& upload, const Error* failure) {
  const std::string inbox = JoinPath({baseDir, "inbox"});
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    const std::string path = JoinPath({inbox, NameVariant(upload.filename_, variant)});
    // Never over a file that is there: that one is somebody else's.
    if (::renameat2(AT_FDCWD, upload.path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
        0) {
      if (errno == EEXIST) continue;
      Log("Failed to keep upload " + EscapeControl(upload.filename_) +
          " in the inbox: " + EscapeControl(PosixError("rename", upload.path_, errno).text()));
      return;
    }
    upload.kept_ = true;
    auto file = IdentityOf(path);
    if (!file) return;
    std::lock_guard lock(failedUploadsMu);
    failedUploads.push_back({.path = path,
                             .file = *file,
                             .mayPass = failure != nullptr && failure->mayPass(),
                             .retryAfter = failure ? failure->retryAfter() : std::nullopt});
    return;
  }
  Log("Failed to keep upload " + EscapeControl(upload.filename_) +
      " in the inbox: no free name for it");
}

std::vector<Processor::FailedUpload> Processor::TakeFailedUploads() {
  std::lock_guard lock(failedUploadsMu);
  return std::exchange(failedUploads, {});
}

Result<Processor::Outcome> Processor::process(const Input& input) {
  Log("Processing: " + EscapeControl(input.logPath));
  FileIdentity read;
  auto data = ReadFile(input.path, read);
  if (!data) return Fail("failed to read file", data.error());

  const std::string hash = Sha256Hex(*data);
  // Runs for one ID go one at a time too, so one content is analysed and
  // archived once, and a second content with the same ID is caught below.
  Claim idClaim(*this, busyIDs, hash.substr(0, 12));
  return archive(input, *data, hash, read);
}

Result<Processor::Outcome> Processor::archive(const Input& input, const std::string& data,
                                              const std::string& hash, const FileIdentity& read) {
  const std::string shortHash = hash.substr(0, 12);
  const Catalogue::Known known = catalogue.Lookup(hash, shortHash);
  if (known.hash) {
    Log("Already processed: " + EscapeControl(input.logPath) + " (hash: " + shortHash + ")");
    RemoveIfSame(input.path, read);
    return Outcome::kArchived;
  }

  const std::string ext = ToLowerSimple(Extension(input.filename));
  const std::string_view mimeType = MediaTypeOf(input.filename);
  if (mimeType.empty()) return Fail("unsupported file type: " + ext);
  if (known.id) {
    return Fail("document ID " + shortHash + " already belongs to a different content");
  }
  // An empty file is one whose writer has not started yet, not a document.
  if (data.empty()) return Fail("file is empty");

  auto result = analyzeWithKimi(data, mimeType);
  if (!result) return Fail("Kimi analysis failed", result.error());

  auto doc = std::make_shared<Document>();
  doc->ID = shortHash;
  doc->Hash = hash;
  doc->Filename = input.filename;
  doc->Category = std::move(result->Category);
  doc->Summary = std::move(result->Summary);
  doc->FullText = std::move(result->FullText);
  doc->IsExpense = result->IsExpense;
  doc->Amount = std::move(result->Amount);
  doc->Vendor = std::move(result->Vendor);
  doc->Date = std::move(result->Date);
  doc->ProcessedAt = Timestamp::Now();

  // The copy holds exactly the bytes that were hashed and analysed.
  const std::string storeDir = JoinPath({baseDir, "store"});
  (void)MakeDirs(storeDir);  // a failure shows in the write below
  const std::string storePath = JoinPath({storeDir, shortHash + ext});
  if (auto stored = WriteFile(storePath, data, 0666); !stored) {
    return Fail(ext == ".pdf" ? "failed to store PDF" : "failed to store file", stored.error());
  }
  doc->PDFPath = storePath;

  const std::string recordDir = JoinPath({baseDir, "records", sanitizeCategory(doc->Category)});
  (void)MakeDirs(recordDir);
  const std::string recordPath = JoinPath({recordDir, shortHash + ".md"});
  if (auto written = WriteFile(recordPath, RecordText(*doc), 0644); !written) {
    return Fail("failed to write record", written.error());
  }
  doc->RecordPath = recordPath;

  const std::string category = doc->Category;
  DocumentRef committed = doc;
  Outcome outcome = Outcome::kArchived;
  if (auto saved = catalogue.Commit(std::move(doc)); !saved) {
    // The input stays in the inbox so that the next start archives it again
    // instead of the document dropping out of the catalogue; its ledger row
    // waits for that run, or for the start that finds it catalogued.
    Log("Failed to save index: " + EscapeControl(saved.error().text()));
    outcome = Outcome::kIndexNotSaved;
  } else {
    // The ledger follows the saved catalogue: the row is written once the
    // index holding the document is on disk.
    if (committed->IsExpense) queueLedgerRow(committed);
    flushLedger();
    RemoveIfSame(input.path, read);
  }
  Log("Processed: " + EscapeControl(input.filename) + " -> " + EscapeControl(category) + " (" +
      shortHash + ")");
  return outcome;
}

}  // namespace tessaly::processor
