/*
 * Finds archived files by listing folders and testing names, without opening the files themselves.
 * Entries reads one folder, and both listings pass the names through IdOfArchivedName and drop
 * folders, even ones named like an ID. Stored copies come from one folder, records from the top
 * folder and the folders directly in it, no deeper.
 */
#include "processor/archive_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include "common/file.h"
#include "common/path.h"

namespace tessaly::processor {
namespace {

constexpr size_t kIdDigits = 12;

struct Entry {
  std::string name;
  bool folder = false;
  int64_t modified = 0;
};

// The entries of `dir` but "." and ".."; nothing when it cannot be read.
std::vector<Entry> Entries(const std::string& dir) {
  std::vector<Entry> entries;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // stat follows symbolic links: a link to a folder counts as a folder, and one whose target is
    // missing is skipped.
    struct stat st {};
    if (::stat((dir + "/" + entry->d_name).c_str(), &st) != 0) continue;  // gone meanwhile
    entries.push_back(
        {std::string(name), S_ISDIR(st.st_mode),
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  ::closedir(stream);
  return entries;
}

void AddRecords(const std::string& folder, std::vector<ArchivedFile>& found) {
  for (const Entry& entry : Entries(folder)) {
    const std::string id = IdOfArchivedName(entry.name);
    // The test for an empty ID keeps out a file named just ".md", which would otherwise equal id +
    // ".md".
    if (entry.folder || id.empty() || entry.name != id + ".md") continue;
    found.push_back({id, JoinPath({folder, entry.name}), entry.modified});
  }
}

}  // namespace

std::string IdOfArchivedName(std::string_view name) {
  if (name.size() < kIdDigits) return {};
  for (size_t i = 0; i < kIdDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  // A thirteenth hex digit makes it another name: "0123456789ab.pdf" gives "0123456789ab", but
  // "0123456789abc.pdf" gives nothing.
  if (name.size() > kIdDigits && name[kIdDigits] != '.') return {};
  return std::string(name.substr(0, kIdDigits));
}

std::vector<ArchivedFile> ListStoredCopies(const std::string& baseDir) {
  const std::string store = JoinPath({baseDir, "store"});
  std::vector<ArchivedFile> found;
  for (const Entry& entry : Entries(store)) {
    std::string id = IdOfArchivedName(entry.name);
    if (entry.folder || id.empty() || entry.name.find(kReplaceTempInfix) != std::string::npos) {
      continue;
    }
    found.push_back({std::move(id), JoinPath({store, entry.name}), entry.modified});
  }
  return found;
}

std::vector<ArchivedFile> ListRecords(const std::string& baseDir) {
  const std::string records = JoinPath({baseDir, "records"});
  std::vector<ArchivedFile> found;
  AddRecords(records, found);
  // The folder is listed again, this time for its subfolders.
  for (const Entry& entry : Entries(records)) {
    if (entry.folder && !entry.name.starts_with('.')) {
      AddRecords(JoinPath({records, entry.name}), found);
    }
  }
  return found;
}

}  // namespace tessaly::processor
