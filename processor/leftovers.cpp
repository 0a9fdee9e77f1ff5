/*
 * Finds what interrupted runs left on disk and unlinks it, in two independent ways. Temporary
 * files are judged by name alone: the process ID after the prefix or infix must belong to this
 * process or to none that runs. Stored copies and records are judged against the catalogue: each
 * listed file's ID is looked up, and the file goes when no document has that ID or when the
 * document keeps its own elsewhere. Failures to unlink never stop a sweep.
 */
#include "processor/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "processor/record.h"
#include "processor/store.h"

namespace tessaly::processor {
namespace {

// Whether the process `pid` may still be running.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `rest`, what follows a temporary file's prefix, is "<pid>-..."
// for a process that is gone, or is this one, which has only just started.
bool Orphaned(std::string_view rest) {
  // strtol needs a terminated string, which a string_view does not promise.
  const std::string digits(rest);
  char* end = nullptr;
  const long pid = std::strtol(digits.c_str(), &end, 10);
  // For "812-3" parsing stops at the '-' and gives 812; "812" or "-3" is refused. Zero and
  // negative numbers must not reach kill, which takes them for process groups.
  if (end == digits.c_str() || *end != '-' || pid <= 0) return false;
  return pid == ::getpid() || !Alive(static_cast<pid_t>(pid));
}

// Removes the entries of `dir` for which `orphaned` holds.
void RemoveEntries(const std::string& dir,
                   const std::function<bool(std::string_view name)>& orphaned) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(stream)) {
    if (orphaned(entry->d_name)) found.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(stream);
  // Unlinking starts only once the folder has been read to its end, since changing a folder during
  // readdir may affect what it returns.
  for (const std::string& path : found) {
    if (::unlink(path.c_str()) == 0) Log("Removed leftover temporary file " + EscapeControl(path));
  }
}

}  // namespace

void RemoveLeftovers(const std::string& dir, std::string_view prefix) {
  RemoveEntries(dir, [prefix](std::string_view name) {
    return name.starts_with(prefix) && Orphaned(name.substr(prefix.size()));
  });
}

void RemoveReplaceLeftovers(const std::string& dir) {
  RemoveEntries(dir, [](std::string_view name) {
    // The last infix counts, as the replaced file's own name may contain one too; a name that
    // begins with its only infix is left alone.
    const size_t infix = name.rfind(kReplaceTempInfix);
    return infix != std::string_view::npos && infix > 0 &&
           Orphaned(name.substr(infix + kReplaceTempInfix.size()));
  });
}

bool IsUnnamed(std::string_view baseDir, const ArchivedFile& file, bool isCopy, const Document* doc,
               bool ownInPlace, const std::set<std::string>& spared) {
  // Must come before the test for nullptr, or a spared ID without a document would lose its files.
  if (spared.contains(file.id)) return false;
  if (doc == nullptr) return true;
  return ownInPlace &&
         file.path != (isCopy ? StoredCopy(baseDir, *doc) : RecordLocation(baseDir, *doc));
}

UnnamedRemoved RemoveUnnamedFiles(const std::string& baseDir,
                                  const std::function<DocumentRef(std::string_view)>& catalogued,
                                  const std::set<std::string>& spared) {
  UnnamedRemoved removed;
  std::set<std::string> folders;
  auto remove = [&](const ArchivedFile& file, bool isCopy) {
    const DocumentRef doc = catalogued(file.id);
    const bool ownInPlace =
        doc != nullptr &&
        ::access((isCopy ? StoredCopy(baseDir, *doc) : RecordLocation(baseDir, *doc)).c_str(),
                 F_OK) == 0;
    if (!IsUnnamed(baseDir, file, isCopy, doc.get(), ownInPlace, spared)) return;
    const std::string what = isCopy ? "a stored copy" : "a record";
    if (::unlink(file.path.c_str()) != 0) {
      Log("Failed to remove " + what + " that no document names: " +
          EscapeControl(PosixError("remove", file.path, errno).text()));
      return;
    }
    Log("Removed " + what + " that no document names: " + EscapeControl(file.path));
    ++(isCopy ? removed.copies : removed.records);
    // Only folders that lost a file are flushed, each once however many files went.
    folders.insert(DirName(file.path));
  };
  for (const ArchivedFile& file : ListStoredCopies(baseDir)) remove(file, true);
  for (const ArchivedFile& file : ListRecords(baseDir)) remove(file, false);
  for (const std::string& folder : folders) {
    if (auto synced = SyncDirectoryOf(folder + "/."); !synced) {
      Log("Failed to flush a folder: " + EscapeControl(synced.error().text()));
    }
  }
  if (removed.copies > 0 || removed.records > 0) {
    Log("Removed " + std::to_string(removed.copies) + " stored copies and " +
        std::to_string(removed.records) +
        " records that no document names, left by uploads cut off before they were archived");
  }
  return removed;
}

}  // namespace tessaly::processor
