#include "processor/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace tessaly::processor {

Catalogue::Catalogue(std::string path, std::function<void()> saved, DateOrder order)
    : indexPath(std::move(path)), onSaved(std::move(saved)), dateOrder(order) {
  loadIndex();
}

namespace {

// The simple lower-casing of `text` when ASCII case folding would not find
// the same: empty for ASCII text and for text that is lower-case already.
std::string LoweredCopy(const std::string& text) {
  if (IsAscii(text)) return {};
  std::string lowered = ToLowerSimple(text);
  if (lowered == text) return {};
  return lowered;
}

// Whether `needle` (lower-cased) occurs in the field `text`, or in its
// lower-cased copy when it has one.
bool FieldHolds(const std::string& text, const std::string& lowered, std::string_view needle) {
  return ContainsAsciiFolded(lowered.empty() ? text : lowered, needle);
}

}  // namespace

Catalogue::Entry Catalogue::MakeEntry(DocumentRef doc) const {
  LoweredFields lowered{LoweredCopy(doc->Summary), LoweredCopy(doc->FullText),
                        LoweredCopy(doc->Category), LoweredCopy(doc->Vendor)};
  FindFacts facts = FindFacts::Of(*doc, dateOrder);
  Entry entry{std::move(doc), nullptr, std::move(facts)};
  if (!lowered.summary.empty() || !lowered.fullText.empty() || !lowered.category.empty() ||
      !lowered.vendor.empty()) {
    entry.lowered = std::make_unique<const LoweredFields>(std::move(lowered));
  }
  return entry;
}

bool Catalogue::Matches(const Entry& entry, std::string_view needle) {
  // Simple lower-casing maps ASCII letters as ASCII folding does and leaves
  // lower-case text as it is, so a field without a copy is searched as it
  // stands, and a copy (lower-case throughout) likewise.
  static const LoweredFields kNone;
  const Document& doc = *entry.doc;
  const LoweredFields& lowered = entry.lowered ? *entry.lowered : kNone;
  return FieldHolds(doc.Summary, lowered.summary, needle) ||
         FieldHolds(doc.FullText, lowered.fullText, needle) ||
         FieldHolds(doc.Category, lowered.category, needle) ||
         FieldHolds(doc.Vendor, lowered.vendor, needle);
}

void Catalogue::insert(Entry entry) {
  const Document& doc = *entry.doc;
  auto old = docs.find(doc.ID);
  if (old != docs.end()) byHash.erase(old->second.doc->Hash);
  byHash[doc.Hash] = doc.ID;
  // The key is copied first: the order in which the arguments below are
  // evaluated is unspecified, and the entry is moved away.
  std::string id = doc.ID;
  entry.version = ++generation;
  docs.insert_or_assign(std::move(id), std::move(entry));
}

namespace {

// Feeds the file open at `fd` to `reader` in pieces, so that its text is
// never held whole.
Status FeedFile(int fd, const std::string& path, JsonArrayReader& reader) {
  std::string piece(4 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tessaly::unexpected(PosixError("read", path, errno));
    }
    if (n == 0) return reader.Finish();
    if (Status written = reader.Write(std::string_view(piece.data(), static_cast<size_t>(n)));
        !written) {
      return written;
    }
  }
}

}  // namespace

Status Catalogue::loadDocuments(const std::function<Status(JsonArrayReader&)>& feed,
                                size_t& count) {
  // The documents go into the catalogue in batches and in file order while
  // this thread parses the rest of the file: a few threads make the entries
  // of one batch each at once, and each batch goes in after the one before.
  constexpr size_t kBatch = 256;
  constexpr unsigned kMakers = 3;
  std::mutex queueMu;
  std::condition_variable queued, insertedOne;
  std::deque<std::vector<DocumentRef>> queue;  // guarded by queueMu
  bool parsed = false;                         // guarded by queueMu
  uint64_t taken = 0;                          // batches taken from the queue; guarded by queueMu
  uint64_t inserted = 0;                       // batches in the catalogue; guarded by queueMu
  auto make = [&] {
    for (;;) {
      std::vector<DocumentRef> batch;
      uint64_t number;
      {
        std::unique_lock lock(queueMu);
        queued.wait(lock, [&] { return parsed || !queue.empty(); });
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
        number = taken++;
      }
      std::vector<Entry> entries;
      entries.reserve(batch.size());
      for (DocumentRef& doc : batch) entries.push_back(MakeEntry(std::move(doc)));
      {
        std::unique_lock lock(queueMu);
        insertedOne.wait(lock, [&] { return inserted == number; });
      }
      {
        std::unique_lock lock(mu);
        for (Entry& entry : entries) insert(std::move(entry));
      }
      {
        std::lock_guard lock(queueMu);
        ++inserted;
      }
      insertedOne.notify_all();
    }
  };
  std::vector<std::jthread> makers;
  for (unsigned i = 0; i < kMakers; ++i) makers.emplace_back(make);

  std::vector<DocumentRef> batch;
  auto handOn = [&] {
    {
      std::lock_guard lock(queueMu);
      if (!batch.empty()) queue.push_back(std::move(batch));
    }
    batch.clear();
    queued.notify_one();
  };
  JsonArrayReader reader([&](JsonNode&& element) -> Status {
    if (element.kind == JsonNode::Kind::Null) return {};  // never written by the service
    auto doc = std::make_shared<Document>();
    if (Status decoded = DecodeDocument(element, *doc); !decoded) return decoded;
    batch.push_back(std::move(doc));
    if (batch.size() == kBatch) handOn();
    return {};
  });
  const Status read = feed(reader);
  count = reader.count();
  handOn();
  {
    std::lock_guard lock(queueMu);
    parsed = true;
  }
  queued.notify_all();
  for (std::jthread& maker : makers) maker.join();
  return read;
}

void Catalogue::loadIndex() {
  FileDescriptor fd(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing index is the normal first start; anything else keeps the
    // file from being overwritten by the first save.
    setAsideIndex = errno != ENOENT;
    return;
  }
  auto forget = [this] {
    docs.clear();
    byHash.clear();
    generation = 0;
  };

  size_t count = 0;
  Status read = loadDocuments(
      [&](JsonArrayReader& reader) { return FeedFile(fd.get(), indexPath, reader); }, count);
  if (!read) {
    // The parser refuses a \u escape of half a surrogate pair, which decodes
    // to U+FFFD here: mend such escapes in the whole text and read it again.
    forget();
    auto text = ReadFile(indexPath);
    if (text && MendLoneSurrogates(*text)) {
      read = loadDocuments(
          [&](JsonArrayReader& reader) -> Status {
            if (Status written = reader.Write(*text); !written) return written;
            return reader.Finish();
          },
          count);
    }
  }
  if (!read) {
    forget();
    setAsideIndex = true;
    return;
  }
  loaded = generation;
  Log("Loaded " + std::to_string(count) + " documents from index");
}

Status Catalogue::Commit(DocumentRef doc) {
  uint64_t wanted;
  Entry entry = MakeEntry(std::move(doc));
  {
    std::unique_lock lock(mu);
    insert(std::move(entry));
    wanted = generation;
  }
  return writeThrough(wanted);
}

void Catalogue::erase(std::string_view id) {
  auto old = docs.find(std::string(id));
  if (old == docs.end()) return;
  byHash.erase(old->second.doc->Hash);
  docs.erase(old);
  ++generation;
}

Status Catalogue::Remove(std::string_view id) {
  uint64_t wanted;
  {
    std::unique_lock lock(mu);
    erase(id);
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
      return tessaly::unexpected(lastFailure->error);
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
  if (status && onSaved) onSaved();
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
      if (errno != ENOENT) return tessaly::unexpected(PosixError("rename", target, errno));
    } else {
      Log("Moved unreadable index file aside to " + EscapeControl(aside));
    }
    setAsideIndex = false;
  }
  return ReplaceFileKeepingMode(
      target, [&snapshot](const PieceSink& put) { return WriteIndexJson(snapshot, put); }, 0644);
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
  Known known{.id = docs.contains(std::string(id))};
  if (auto found = byHash.find(std::string(hash)); found != byHash.end()) {
    known.hash = true;
    known.version = docs.at(found->second).version;
  }
  return known;
}

uint64_t Catalogue::Version() const {
  std::shared_lock lock(mu);
  return generation;
}

bool Catalogue::Saved(uint64_t version) const {
  if (version <= loaded) return true;
  std::lock_guard lock(commitMu);
  return durable && *durable >= version;
}

std::optional<std::vector<DocumentRef>> Catalogue::Search(std::string_view query) const {
  const std::string needle = ToLowerSimple(query);
  std::shared_lock lock(mu);
  std::vector<DocumentRef> results;
  for (const auto& [id, entry] : docs) {
    if (Matches(entry, needle)) results.push_back(entry.doc);
  }
  if (results.empty()) return std::nullopt;
  return results;
}

FindResult Catalogue::Find(const FindRequest& request) const {
  Finder finder(request);
  std::shared_lock lock(mu);
  for (const auto& [id, entry] : docs) finder.Consider(entry.doc, entry.facts);
  return finder.Finish();
}

}  // namespace tessaly::processor
