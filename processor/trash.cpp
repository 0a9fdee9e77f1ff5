/*
 * Keeps deleted documents on disk, one folder per ID, with no index beside the folders themselves.
 * Write and Get are two ends of one format, so the keys written by the one must be those decoded
 * by the other. List reads its entries through Get, so both judge an entry alike. Remove and Purge
 * share RemoveFolder, but Purge first renames the folder to a dot-name, which List skips and which
 * RemoveLeftovers clears away if the removal was cut off.
 */
#include "processor/trash.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/leftovers.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kEntryFile = "entry.json";
// A folder being purged: "<prefix><pid>-<n>".
constexpr std::string_view kPurgePrefix = ".purge-";

// The names in the folder `dir`, "." and ".." left out; nothing when it
// cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Removes the folder `dir` and the files in it (an entry's folder holds no
// folders).
Status RemoveFolder(const std::string& dir) {
  // Names has read the whole listing before the first unlink, so the folder does not change while
  // it is being read.
  for (const std::string& name : Names(dir)) {
    const std::string path = dir + "/" + name;
    // A file that is already gone is as good as removed; any other error stops here and leaves the
    // rest of the folder in place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tessaly::unexpected(PosixError("remove", path, errno));
    }
  }
  // For a missing folder Names gives no names and the loop does nothing, so it is rmdir that finds
  // out. Counting its ENOENT as success is what lets Remove succeed without an entry.
  if (::rmdir(dir.c_str()) != 0) {
    if (errno == ENOENT) return {};  // there was none
    return tessaly::unexpected(PosixError("remove", dir, errno));
  }
  return SyncDirectoryOf(dir);
}

Result<TrashEntry> DecodeEntry(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return tessaly::unexpected(std::move(value.error()));
  auto doc = std::make_shared<Document>();
  std::string deletedAt;
  JsonFields fields;
  fields.Text("deleted_at", deletedAt).Custom("document", [&doc](JsonNode& node) -> Status {
    // The kind is checked before DecodeDocument sees the node, so a string or an array here fails
    // with a message that names the field.
    if (node.kind != JsonNode::Kind::Object) return Fail("document: not an object");
    return DecodeDocument(node, *doc);
  });
  if (Status decoded = fields.Decode(*value); !decoded) return tessaly::unexpected(decoded.error());
  auto when = ParseRFC3339(deletedAt);
  if (!when) return Fail("deleted_at: not an RFC 3339 time: " + EscapeControl(deletedAt));
  return TrashEntry{std::move(doc), *when};
}

}  // namespace

std::string Trash::FolderOf(std::string_view id) const { return JoinPath({dir, std::string(id)}); }

std::string Trash::CopyOf(std::string_view id, std::string_view ext) const {
  return JoinPath({FolderOf(id), std::string(id) + std::string(ext)});
}

std::string Trash::RecordOf(std::string_view id) const {
  return JoinPath({FolderOf(id), std::string(id) + ".md"});
}

Result<std::optional<TrashEntry>> Trash::Get(std::string_view id) const {
  const std::string path = JoinPath({FolderOf(id), std::string(kEntryFile)});
  auto text = ReadFile(path);
  if (!text) {
    const int err = text.error().sysErrno();
    // All three mean that there is no entry: the folder or its file is missing, a plain file lies
    // where the folder would be, or the ID is too long to be a file name.
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
      return std::optional<TrashEntry>();
    }
    return tessaly::unexpected(std::move(text.error()));
  }
  auto entry = DecodeEntry(*text);
  if (!entry) return Fail("cannot read " + path, entry.error());
  // The folder's name and the ID inside must agree, since paths are built from the ID: a folder
  // "A" copied by hand to "B" is refused as entry "B".
  if (entry->doc->ID != id) return Fail("cannot read " + path + ": it names another document");
  return std::optional<TrashEntry>(std::move(*entry));
}

std::vector<TrashEntry> Trash::List() const {
  std::vector<TrashEntry> entries;
  for (const std::string& name : Names(dir)) {
    if (name.starts_with('.') || name.starts_with(kInboxTrashPrefix)) continue;
    auto entry = Get(name);
    // One unreadable entry is logged and does not hide the others. A name without an entry file
    // gives an empty optional and is passed over silently.
    if (!entry) {
      Log("Failed to read trash entry: " + EscapeControl(entry.error().text()));
    } else if (*entry) {
      entries.push_back(std::move(**entry));
    }
  }
  // Whole seconds decide first, then the fraction: (100, 5) comes before (100, 2), and both before
  // (99, 900). Entries with equal times come in no fixed order.
  std::sort(entries.begin(), entries.end(), [](const TrashEntry& a, const TrashEntry& b) {
    return std::pair(a.deletedAt.seconds, a.deletedAt.subseconds) >
           std::pair(b.deletedAt.seconds, b.deletedAt.subseconds);
  });
  return entries;
}

Status Trash::Write(const TrashEntry& entry) {
  const std::string folder = FolderOf(entry.doc->ID);
  if (auto made = MakeDirs(folder); !made) return made;
  JsonWriter out;
  out.BeginObject();
  out.Key("deleted_at"), out.String(FormatRFC3339Nano(entry.deletedAt));
  out.Key("document"), WriteDocument(out, *entry.doc);
  out.EndObject();
  return ReplaceFile(JoinPath({folder, std::string(kEntryFile)}), out.str(), 0644);
}

Status Trash::Remove(std::string_view id) { return RemoveFolder(FolderOf(id)); }

Status Trash::Purge(std::string_view id) {
  // Shared by all Trash objects of the process; with the process ID it keeps concurrent purges
  // apart, such as ".purge-4211-0" and ".purge-4211-1".
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOf(id);
  const std::string aside = JoinPath({dir, std::string(kPurgePrefix) + std::to_string(::getpid()) +
                                               "-" + std::to_string(counter.fetch_add(1))});
  if (::rename(folder.c_str(), aside.c_str()) != 0) {
    return tessaly::unexpected(PosixError("rename", folder, errno));
  }
  // The rename is flushed before any file is unlinked; otherwise a crash could bring the folder
  // back under its ID with some of its files missing.
  if (auto synced = SyncDirectoryOf(folder); !synced) return synced;
  return RemoveFolder(aside);
}

// Must not run beside Purge, as a folder that Purge is still emptying carries the same prefix as
// one left over.
void Trash::RemoveLeftovers() const {
  for (const std::string& name : Names(dir)) {
    const std::string path = JoinPath({dir, name});
    if (name.starts_with(kPurgePrefix)) {
      if (auto removed = RemoveFolder(path); !removed) {
        Log("Failed to remove a purged trash entry: " + EscapeControl(removed.error().text()));
      }
    } else if (!name.starts_with('.')) {
      // Unlike List, this also takes in the folders that begin with kInboxTrashPrefix.
      RemoveReplaceLeftovers(path);
    }
  }
}

}  // namespace tessaly::processor
