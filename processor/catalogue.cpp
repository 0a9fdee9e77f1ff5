#include "processor/catalogue.h"

#include <sys/stat.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {

Catalogue::Catalogue(std::string path) : indexPath(std::move(path)) { loadIndex(); }

Catalogue::Entry Catalogue::MakeEntry(DocumentRef doc) {
  Entry entry;
  entry.summary = ToLowerSimple(doc->Summary);
  entry.fullText = ToLowerSimple(doc->FullText);
  entry.category = ToLowerSimple(doc->Category);
  entry.vendor = ToLowerSimple(doc->Vendor);
  entry.doc = std::move(doc);
  return entry;
}

void Catalogue::insert(DocumentRef doc) {
  auto old = docs.find(doc->ID);
  if (old != docs.end()) byHash.erase(old->second.doc->Hash);
  byHash[doc->Hash] = doc->ID;
  // The key is copied first: the order in which the arguments below are
  // evaluated is unspecified, and MakeEntry takes `doc` away.
  std::string id = doc->ID;
  docs.insert_or_assign(std::move(id), MakeEntry(std::move(doc)));
  ++generation;
}

void Catalogue::loadIndex() {
  auto text = ReadFile(indexPath);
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

Status Catalogue::Commit(DocumentRef doc) {
  uint64_t wanted;
  {
    std::unique_lock lock(mu);
    insert(std::move(doc));
    wanted = generation;
  }
  return writeThrough(wanted);
}

Status Catalogue::Save() {
  uint64_t wanted;
  {
    std::shared_lock lock(mu);
    wanted = generation;
  }
  return writeThrough(wanted);
}

Status Catalogue::writeThrough(uint64_t wanted) {
  std::unique_lock lock(commitMu);
  // Only a write that begins from now on can report a failure to this
  // caller: an earlier one may have started before its document was in.
  const uint64_t firstEligible = writesStarted;
  for (;;) {
    if (durable && *durable >= wanted) return {};
    if (lastFailure && lastFailure->sequence >= firstEligible &&
        lastFailure->generation >= wanted) {
      return std::unexpected(lastFailure->error);
    }
    if (!writing) break;
    writeDone.wait(lock);
  }
  writing = true;
  const uint64_t sequence = writesStarted++;
  lock.unlock();

  uint64_t written = 0;
  Status status = writeIndex(written);

  lock.lock();
  writing = false;
  if (status) {
    if (!durable || *durable < written) durable = written;
  } else {
    lastFailure = FailedWrite{sequence, written, status.error()};
  }
  lock.unlock();
  writeDone.notify_all();
  return status;
}

Status Catalogue::writeIndex(uint64_t& written) {
  std::vector<DocumentRef> snapshot;
  {
    std::shared_lock lock(mu);
    snapshot.reserve(docs.size());
    for (const auto& [id, entry] : docs) snapshot.push_back(entry.doc);
    written = generation;
  }

  if (auto made = MakeDirs(DirName(indexPath)); !made) return made;
  // An index that is a symbolic link stays one: the file it names is replaced.
  const std::string target = FollowLinks(indexPath);
  if (setAsideIndex) {
    const std::string aside = target + ".unreadable-" + FormatRFC3339(Timestamp::Now());
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      if (errno != ENOENT) return std::unexpected(PosixError("rename", target, errno));
    } else {
      Log("Moved unreadable index file aside to " + aside);
    }
    setAsideIndex = false;
  }
  return ReplaceFileKeepingMode(target, IndexJson(snapshot), 0644);
}

DocumentRef Catalogue::Get(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = docs.find(std::string(id));
  return it == docs.end() ? nullptr : it->second.doc;
}

std::vector<DocumentRef> Catalogue::List() const {
  std::shared_lock lock(mu);
  std::vector<DocumentRef> list;
  list.reserve(docs.size());
  for (const auto& [id, entry] : docs) list.push_back(entry.doc);
  return list;
}

Catalogue::Known Catalogue::Lookup(std::string_view hash, std::string_view id) const {
  std::shared_lock lock(mu);
  return {byHash.contains(std::string(hash)), docs.contains(std::string(id))};
}

std::optional<std::vector<DocumentRef>> Catalogue::Search(std::string_view query) const {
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
