// The pipeline: one input file in, one archived document out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "processor/processor.h"

namespace tessaly::processor {
namespace {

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
    if (c == ' ' || c == '/') c = '-';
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

Status Processor::ProcessFile(const std::string& path) {
  // Runs for one path go one at a time: a file handed over twice is archived
  // by whichever run comes first.
  Claim pathClaim(*this, busyPaths, path);
  {
    std::lock_guard lock(claimMu);
    if (handledByUpload(path)) return {};
  }
  if (pathClaim.waited() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return {};  // the run we waited for archived it and removed it
  }
  return process(path, BaseName(path));
}

Status Processor::ProcessUpload(const Upload& upload, std::string_view filename) {
  return process(upload.path(), filename);
}

Result<std::unique_ptr<Processor::Upload>> Processor::CreateUpload(const std::string& path) {
  std::lock_guard lock(claimMu);
  if (busyPaths.contains(path)) return std::unexpected(PosixError("open", path, EEXIST));
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    return std::unexpected(PosixError("open", path, err));
  }
  busyPaths.insert(path);
  return std::unique_ptr<Upload>(new Upload(*this, path, std::move(fd)));
}

Processor::Upload::~Upload() {
  fd_.reset();
  std::optional<FileIdentity> left;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) left = FileIdentity{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(proc_.claimMu);
    proc_.busyPaths.erase(path_);
    FinishedUploads& finished = proc_.handledUploads[path_];
    ++finished.unseen;
    finished.left = left;
  }
  proc_.claimReleased.notify_all();
}

bool Processor::handledByUpload(const std::string& path) {
  auto finished = handledUploads.find(path);
  if (finished == handledUploads.end()) return false;
  const std::optional<FileIdentity> left = finished->second.left;
  if (--finished->second.unseen == 0) handledUploads.erase(finished);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return left && left->dev == st.st_dev && left->ino == st.st_ino;
}

Status Processor::process(const std::string& path, std::string_view filename) {
  Log("Processing: " + path);
  auto data = ReadFile(path);
  if (!data) return Fail("failed to read file", data.error());

  const std::string hash = Sha256Hex(*data);
  // Runs for one ID go one at a time too, so one content is analysed and
  // archived once, and a second content with the same ID is caught below.
  Claim idClaim(*this, busyIDs, hash.substr(0, 12));
  return archive(path, filename, *data, hash);
}

Status Processor::archive(const std::string& path, std::string_view filename,
                          const std::string& data, const std::string& hash) {
  const std::string shortHash = hash.substr(0, 12);
  const Catalogue::Known known = catalogue.Lookup(hash, shortHash);
  if (known.hash) {
    Log("Already processed: " + path + " (hash: " + shortHash + ")");
    ::unlink(path.c_str());
    return {};
  }

  const std::string ext = ToLowerSimple(Extension(path));
  const std::string_view mimeType = MediaTypeOf(path);
  if (mimeType.empty()) return Fail("unsupported file type: " + ext);
  if (known.id) {
    return Fail("document ID " + shortHash + " already belongs to a different content");
  }

  auto result = analyzeWithKimi(data, mimeType);
  if (!result) return Fail("Kimi analysis failed", result.error());

  auto doc = std::make_shared<Document>();
  doc->ID = shortHash;
  doc->Hash = hash;
  doc->Filename = std::string(filename);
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

  if (doc->IsExpense) {
    if (auto exported = exportExpense(*doc); !exported) {
      Log("Failed to export expense: " + exported.error().text());
    }
  }

  const std::string category = doc->Category;
  if (auto saved = catalogue.Commit(std::move(doc)); !saved) {
    // The input stays in the inbox so that the next start archives it again
    // instead of the document dropping out of the catalogue.
    Log("Failed to save index: " + saved.error().text());
  } else {
    ::unlink(path.c_str());
  }
  Log("Processed: " + std::string(filename) + " -> " + category + " (" + shortHash + ")");
  return {};
}

}  // namespace tessaly::processor
