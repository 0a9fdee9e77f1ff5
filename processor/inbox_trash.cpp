#include "processor/inbox_trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/uploads.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kEntryFile = "entry.json";
constexpr std::string_view kFile = "file";
constexpr size_t kIdDigits = 16;

// A new trash ID with 64 random bits.
std::string NewId() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(Timestamp::Now().subseconds.count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kInboxTrashPrefix);
  for (size_t i = 0; i < kIdDigits; ++i) id += kHex[(bits >> (4 * (kIdDigits - 1 - i))) & 0xF];
  return id;
}

// Whether `name` may be an inbox file's: one path element, not hidden, no
// longer than a file name can be.
bool InboxName(std::string_view name) {
  return !name.empty() && !name.starts_with('.') && name.size() <= NAME_MAX &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The trash IDs of the entries in the folder `dir` (none when it cannot be
// read).
std::vector<std::string> IdsIn(const std::string& dir) {
  std::vector<std::string> ids;
  if (DIR* stream = ::opendir(dir.c_str())) {
    while (const dirent* found = ::readdir(stream)) {
      if (IsInboxTrashId(found->d_name)) ids.emplace_back(found->d_name);
    }
    ::closedir(stream);
  }
  return ids;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string EntryText(std::string_view name, const Timestamp& deletedAt) {
  JsonWriter out;
  out.BeginObject();
  out.Key("kind"), out.String("inbox");
  out.Key("name"), out.String(name);
  out.Key("deleted_at"), out.String(FormatRFC3339Nano(deletedAt));
  out.EndObject();
  return out.Take();
}

}  // namespace

bool IsInboxTrashId(std::string_view id) {
  if (!id.starts_with(kInboxTrashPrefix)) return false;
  id.remove_prefix(kInboxTrashPrefix.size());
  return id.size() == kIdDigits && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

InboxTrash::InboxTrash(std::string inboxDir, std::string trashDir)
    : inbox(std::move(inboxDir)), dir(std::move(trashDir)), folders(dir) {}

std::string InboxTrash::folderOf(std::string_view id) const {
  return JoinPath({dir, std::string(id)});
}

std::string InboxTrash::fileOf(std::string_view id) const {
  return JoinPath({folderOf(id), std::string(kFile)});
}

Result<InboxTrashEntry> InboxTrash::Take(const std::string& path) {
  std::lock_guard lock(mu);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
    return tessaly::unexpected(PosixError("remove", path, errno));
  }
  if (auto made = MakeDirs(dir); !made) return tessaly::unexpected(made.error());
  InboxTrashEntry entry{.name = BaseName(path),
                        .size = static_cast<uint64_t>(st.st_size),
                        .deletedAt = Timestamp::Now()};
  for (;;) {
    entry.id = NewId();
    if (::mkdir(folderOf(entry.id).c_str(), 0755) == 0) break;
    if (errno != EEXIST) return tessaly::unexpected(PosixError("mkdir", folderOf(entry.id), errno));
  }
  const std::string folder = folderOf(entry.id);
  // The entry first: a crash before the rename leaves an entry without its
  // file, which the next start removes.
  Status moved = SyncDirectoryOf(folder);
  if (moved) {
    moved = ReplaceFile(JoinPath({folder, std::string(kEntryFile)}),
                        EntryText(entry.name, entry.deletedAt), 0644);
  }
  if (moved && ::rename(path.c_str(), fileOf(entry.id).c_str()) != 0) {
    moved = tessaly::unexpected(PosixError("rename", path, errno));
  }
  if (!moved) {
    if (auto removed = folders.Remove(entry.id); !removed) {
      Log("Failed to remove a trash entry: " + EscapeControl(removed.error().text()));
    }
    return tessaly::unexpected(std::move(moved.error()));
  }
  if (auto synced = SyncDirectoryOf(fileOf(entry.id)); !synced) {
    return tessaly::unexpected(synced.error());
  }
  if (auto synced = SyncDirectoryOf(path); !synced) return tessaly::unexpected(synced.error());
  return entry;
}

std::vector<InboxTrashEntry> InboxTrash::List() const {
  std::vector<InboxTrashEntry> entries;
  for (const std::string& id : IdsIn(dir)) {
    const std::string path = JoinPath({folderOf(id), std::string(kEntryFile)});
    auto text = ReadFile(path);
    if (!text) {
      // A move under way, or a removal.
      if (text.error().sysErrno() != ENOENT)
        Log("Failed to read trash entry: " + text.error().text());
      continue;
    }
    auto value = ParseJson(*text);
    std::string name, deletedAt;
    JsonFields fields;
    fields.Text("name", name).Text("deleted_at", deletedAt);
    Status decoded = value ? fields.Decode(*value) : Status(tessaly::unexpected(value.error()));
    const std::optional<Timestamp> when = ParseRFC3339(deletedAt);
    if (!decoded || !when) {
      Log("Failed to read trash entry: cannot read " + EscapeControl(path));
      continue;
    }
    struct stat st {};
    const std::string file = fileOf(id);
    if (::stat(file.c_str(), &st) != 0 && ::lstat(file.c_str(), &st) != 0) continue;
    entries.push_back({.id = id,
                       .name = std::move(name),
                       .size = static_cast<uint64_t>(st.st_size),
                       .deletedAt = *when});
  }
  std::sort(entries.begin(), entries.end(), [](const InboxTrashEntry& a, const InboxTrashEntry& b) {
    return std::pair(a.deletedAt.seconds, a.deletedAt.subseconds) >
           std::pair(b.deletedAt.seconds, b.deletedAt.subseconds);
  });
  return entries;
}

Result<std::string> InboxTrash::Restore(std::string_view id) {
  if (!IsInboxTrashId(id)) {
    return tessaly::unexpected(Error("no trash entry " + EscapeControl(id), ENOENT));
  }
  std::lock_guard lock(mu);
  const std::string from = fileOf(id);
  auto text = ReadFile(JoinPath({folderOf(id), std::string(kEntryFile)}));
  if (!text || !Exists(from)) {
    return tessaly::unexpected(Error("no trash entry " + std::string(id), ENOENT));
  }
  auto value = ParseJson(*text);
  std::string name;
  JsonFields fields;
  fields.Text("name", name);
  if (!value || !fields.Decode(*value) || !InboxName(name)) {
    return tessaly::unexpected(
        Error("trash entry " + std::string(id) + " names no file of the inbox", EINVAL));
  }
  if (auto made = MakeDirs(inbox); !made) return tessaly::unexpected(made.error());
  for (int variant = 0; variant <= kMaxNameVariants; ++variant) {
    const std::string to = JoinPath({inbox, NameVariant(name, variant)});
    // Never over an entry that is there: that one is somebody else's.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return tessaly::unexpected(PosixError("rename", from, errno));
    }
    if (auto synced = SyncDirectoryOf(to); !synced) return tessaly::unexpected(synced.error());
    // The file is in the inbox: its entry goes (or goes at the next start).
    if (auto removed = folders.Remove(id); !removed) {
      Log("Failed to remove a trash entry: " + EscapeControl(removed.error().text()));
    }
    return BaseName(to);
  }
  return tessaly::unexpected(Error("no free name in the inbox for " + EscapeControl(name), EEXIST));
}

Status InboxTrash::Purge(std::string_view id) {
  if (!IsInboxTrashId(id)) {
    return tessaly::unexpected(Error("no trash entry " + EscapeControl(id), ENOENT));
  }
  std::lock_guard lock(mu);
  if (!Exists(fileOf(id))) {
    return tessaly::unexpected(Error("no trash entry " + std::string(id), ENOENT));
  }
  return folders.Purge(id);
}

void InboxTrash::Recover() {
  std::lock_guard lock(mu);
  for (const std::string& id : IdsIn(dir)) {
    if (Exists(fileOf(id))) continue;
    if (auto removed = folders.Remove(id); !removed) {
      Log("Failed to remove a trash entry: " + EscapeControl(removed.error().text()));
    } else {
      Log("Removed the trash entry " + id + ", whose file is in the inbox");
    }
  }
}

}  // namespace tessaly::processor
