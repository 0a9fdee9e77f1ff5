// The Processor's catalogue: construction, the index file, and the three
// read operations.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/processor.h"

namespace tessaly::processor {

Settings ServiceSettings() {
  Settings settings;
  settings.baseDir = JoinPath({HomeDir(), "documents"});
  const char* key = std::getenv("FIREWORKS_API_KEY");
  settings.apiKey = key ? key : "";
  if (settings.apiKey.empty()) {
    Log("WARNING: FIREWORKS_API_KEY not set, using placeholder");
    settings.apiKey = "MISSING_CREDENTIALS";
  }
  return settings;
}

std::unique_ptr<Processor> New() { return std::make_unique<Processor>(ServiceSettings()); }

Processor::Processor(Settings settings)
    : baseDir(std::move(settings.baseDir)),
      apiKey(std::move(settings.apiKey)),
      apiURL(std::move(settings.apiURL)),
      analysisTimeout(settings.analysisTimeout) {
  loadIndex();
}

std::string Processor::indexPath() const { return JoinPath({baseDir, "index", "master.json"}); }

Processor::Entry Processor::MakeEntry(DocumentRef doc) {
  Entry entry;
  entry.summary = ToLowerSimple(doc->Summary);
  entry.fullText = ToLowerSimple(doc->FullText);
  entry.category = ToLowerSimple(doc->Category);
  entry.vendor = ToLowerSimple(doc->Vendor);
  entry.doc = std::move(doc);
  return entry;
}

void Processor::insert(DocumentRef doc) {
  auto old = docs.find(doc->ID);
  if (old != docs.end()) byHash.erase(old->second.doc->Hash);
  byHash[doc->Hash] = doc->ID;
  // The key is copied first: the order in which the arguments below are
  // evaluated is unspecified, and MakeEntry takes `doc` away.
  std::string id = doc->ID;
  docs.insert_or_assign(std::move(id), MakeEntry(std::move(doc)));
  ++generation;
}

void Processor::loadIndex() {
  const std::string path = indexPath();
  auto text = ReadFile(path);
  if (!text) {
    // A missing index is the normal first start; anything else keeps the
    // file from being overwritten by the first save.
    setAsideIndex = text.error().sysErrno() != ENOENT;
    return;
  }
  auto fail = [this] { setAsideIndex = true; };

  auto parsed = ParseJson(*text);
  if (!parsed) return fail();
  if (!parsed->is_null() && !parsed->is_array()) return fail();

  std::vector<DocumentRef> loaded;
  size_t count = 0;
  if (parsed->is_array()) {
    count = parsed->get_array().size();
    for (const auto& element : parsed->get_array()) {
      if (element.is_null()) continue;  // never written by the service; nothing to load
      auto doc = std::make_shared<Document>();
      if (!DecodeDocument(element, *doc)) return fail();
      loaded.push_back(std::move(doc));
    }
  }
  for (DocumentRef& doc : loaded) insert(std::move(doc));
  Log("Loaded " + std::to_string(count) + " documents from index");
}

Status Processor::saveIndex() {
  std::lock_guard saving(saveMu);
  std::vector<DocumentRef> snapshot;
  uint64_t snapshotGeneration;
  {
    std::shared_lock lock(mu);
    snapshot.reserve(docs.size());
    for (const auto& [id, entry] : docs) snapshot.push_back(entry.doc);
    snapshotGeneration = generation;
  }
  if (snapshotGeneration == savedGeneration && !setAsideIndex) return {};

  const std::string path = indexPath();
  if (auto made = MakeDirs(JoinPath({baseDir, "index"})); !made) return made;
  if (setAsideIndex) {
    const std::string aside = path + ".unreadable-" + FormatRFC3339(Timestamp::Now());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno != ENOENT) return std::unexpected(PosixError("rename", path, errno));
    } else {
      Log("Moved unreadable index file aside to " + aside);
    }
    setAsideIndex = false;
  }
  if (auto written = ReplaceFile(path, IndexJson(snapshot), 0644); !written) return written;
  savedGeneration = snapshotGeneration;
  return {};
}

DocumentRef Processor::GetDocument(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = docs.find(std::string(id));
  return it == docs.end() ? nullptr : it->second.doc;
}

std::vector<DocumentRef> Processor::ListDocuments() const {
  std::shared_lock lock(mu);
  std::vector<DocumentRef> list;
  list.reserve(docs.size());
  for (const auto& [id, entry] : docs) list.push_back(entry.doc);
  return list;
}

std::optional<std::vector<DocumentRef>> Processor::Search(std::string_view query) const {
  const std::string needle = ToLowerSimple(query);
  std::shared_lock lock(mu);
  std::vector<DocumentRef> results;
  for (const auto& [id, entry] : docs) {
    if (entry.summary.find(needle) != std::string::npos ||
        entry.fullText.find(needle) != std::string::npos ||
        entry.category.find(needle) != std::string::npos ||
        entry.vendor.find(needle) != std::string::npos) {
      results.push_back(entry.doc);
    }
  }
  if (results.empty()) return std::nullopt;
  return results;
}

}  // namespace tessaly::processor
