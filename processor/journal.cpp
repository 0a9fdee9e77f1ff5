/*
 * Keeps one small JSON file per document ID, named after the ID, as the mark of a change under
 * way. Mark writes it, Clear removes it, and List reads back whatever marks remain. The folder
 * itself is the only state, so the marks outlast the process.
 */
#include "processor/journal.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

constexpr std::string_view kSuffix = ".json";

// DecodeEntry must know the same words, or marks already on disk become unreadable. The last
// return is reached only by a value outside the enum.
std::string_view KindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kEdit:
      return "edit";
    case ChangeKind::kDelete:
      return "delete";
    case ChangeKind::kRestore:
      return "restore";
  }
  return "edit";
}

// Fails on the whole mark when any part is wrong, so that List never passes on half an entry. An
// empty kind is refused like an unknown one.
Result<JournalEntry> DecodeEntry(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return tessaly::unexpected(std::move(value.error()));
  JournalEntry entry;
  std::string kind;
  JsonFields fields;
  fields.Text("id", entry.id)
      .Text("kind", kind)
      .Custom("records", [&entry](JsonNode& list) -> Status {
        if (list.kind != JsonNode::Kind::Array) return Fail("records: not an array");
        for (JsonNode& path : list.elements) {
          if (path.kind != JsonNode::Kind::String) return Fail("records: not a path");
          entry.records.push_back(std::move(path.text));
        }
        return Status();
      });
  if (Status decoded = fields.Decode(*value); !decoded) return tessaly::unexpected(decoded.error());
  if (kind == "delete") {
    entry.kind = ChangeKind::kDelete;
  } else if (kind == "restore") {
    entry.kind = ChangeKind::kRestore;
  } else if (kind != "edit") {
    return Fail("unknown change \"" + EscapeControl(kind) + "\"");
  }
  return entry;
}

}  // namespace

std::string Journal::pathOf(std::string_view id) const {
  return JoinPath({dir, std::string(id) + std::string(kSuffix)});
}

// The path depends on the ID alone, so marking the same ID again replaces its earlier mark.
Status Journal::Mark(const JournalEntry& entry) {
  JsonWriter out;
  out.BeginObject();
  out.Key("id"), out.String(entry.id);
  out.Key("kind"), out.String(KindName(entry.kind));
  out.Key("records");
  out.BeginArray();
  for (const std::string& path : entry.records) out.String(path);
  out.EndArray();
  out.EndObject();
  if (auto made = MakeDirs(dir); !made) return made;
  return ReplaceFile(pathOf(entry.id), out.str(), 0644);
}

Status Journal::Clear(std::string_view id) {
  const std::string path = pathOf(id);
  // A mark already gone counts as removed, so Clear can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tessaly::unexpected(PosixError("remove", path, errno));
  }
  // Until the folder is flushed, a crash could bring the removed mark back.
  return SyncDirectoryOf(path);
}

std::vector<JournalEntry> Journal::List() const {
  std::vector<JournalEntry> entries;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return entries;
  std::vector<std::string> ids;
  while (const dirent* found = ::readdir(stream)) {
    const std::string_view name = found->d_name;
    // Passes over hidden names, "." and "..", and names without the suffix; "7f3.json" gives the
    // ID "7f3".
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && !name.starts_with('.')) {
      ids.emplace_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  ::closedir(stream);
  for (const std::string& id : ids) {
    auto text = ReadFile(pathOf(id));
    auto entry = text ? DecodeEntry(*text) : tessaly::unexpected(text.error());
    // The ID inside must match the file name: Clear finds the file by ID, so with another ID it
    // would miss this mark.
    if (!entry || entry->id != id) {
      Log("Unreadable change mark " + EscapeControl(pathOf(id)) + ": " +
          EscapeControl(entry ? "it names another document" : entry.error().text()));
      // The ID comes from the file name, so even a damaged mark still leads to its document.
      entries.push_back({.id = id});
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tessaly::processor
