/*
 * Holds the documents in memory and carries changes to disk along two paths: short journal lines,
 * flushed as changes come in, and now and then a rewrite of the whole index. Construction loads
 * the index, then plays the journal onto it. A commit changes the maps under `mu`, then waits in
 * appendThrough until a write covers its generation. That number ties the parts together:
 * versions, durability and the cutting of journal lines all compare against it. Searches run on
 * the pool while the calling thread holds `mu` shared. Where locks nest, the order is rewriteMu,
 * mu, clockMu.
 */
#include "processor/catalogue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

Catalogue::Catalogue(std::string path, std::function<void()> saved, DateOrder dates,
                     RewriteSettings rewrites, ScanPool* scans)
    : indexPath(std::move(path)),
      onSaved(std::move(saved)),
      dateOrder(dates),
      rewriteSettings(rewrites),
      pool(scans ? *scans : ScanPool::Shared()) {
  // The index must come first, since the journal's records are changes on top of it. Lines that
  // the index already holds, left by a crash between a rewrite and its cut, do no harm: a put
  // replaces by ID and the removal of an absent ID does nothing.
  loadIndex();
  loadJournal();
}

// The rewriting thread uses the members, so it has to be joined before they are destroyed.
Catalogue::~Catalogue() { Stop(); }

namespace {

// The fields /search compares, in the order of Entry::casings.
std::array<std::string_view, 4> SearchedByLowerCase(const Document& doc) {
  // The views point into `doc` and are good only while it lives.
  return {doc.Summary, doc.FullText, doc.Category, doc.Vendor};
}

}  // namespace

// Does the costly work of an insert. Callers run it without holding `mu`, so readers are not held
// up; the version and slot are left for insert to fill in.
Catalogue::Entry Catalogue::MakeEntry(DocumentRef doc) const {
  Entry entry{.facts = FindFacts::Of(*doc, dateOrder)};
  const auto fields = SearchedByLowerCase(*doc);
  for (size_t i = 0; i < fields.size(); ++i) {
    entry.casings[i] = LowerCasingOf(fields[i]);
    // A field changed beyond ASCII needs a lowered copy here, as its lowered bytes can differ from
    // the ones stored.
    if (entry.casings[i].beyondAscii) {
      entry.loweredPairs.Add(ToLowerSimple(fields[i]));
    } else {
      entry.loweredPairs.Add(fields[i]);  // its pairs are its lower-casing's
    }
  }
  entry.json = DocumentJson::Of(doc);
  // Moved last, because the steps above still read the document through `doc`.
  entry.doc = std::move(doc);
  return entry;
}

// At i = 100 this asks for entry 112 itself, the document of entry 108 and the text of entry 104.
// Entry 108 was asked for at i = 96, so its pointer can be read now without a long wait. These are
// hints that leave the results of a scan unchanged.
void Catalogue::PrefetchAhead(const std::vector<Entry*>& order, size_t i, size_t end) {
  // Each stage reads what the one before brought in, a few entries earlier.
  constexpr size_t kEntry = 12, kDocument = 8, kText = 4;
  // The comparisons with `end` keep the look-ahead inside this thread's part and inside `order`.
  if (i + kEntry < end) {
    const char* entry = reinterpret_cast<const char*>(order[i + kEntry]);
    for (size_t line = 0; line < sizeof(Entry); line += 64) __builtin_prefetch(entry + line);
  }
  if (i + kDocument < end) {
    const Entry& entry = *order[i + kDocument];
    const char* doc = reinterpret_cast<const char*>(entry.doc.get());
    for (size_t line = 0; line < sizeof(Document); line += 64) __builtin_prefetch(doc + line);
    entry.facts.folded.PrefetchPlace();
  }
  if (i + kText < end) {
    const Entry& entry = *order[i + kText];
    for (std::string_view field : SearchedFields(*entry.doc)) __builtin_prefetch(field.data());
    entry.facts.folded.PrefetchText();
  }
}

bool Catalogue::Matches(const Entry& entry, std::string_view needle, const BytePairs& pairs) {
  // A cheap refusal first: a field that contains the needle also has the needle's byte pairs.
  // Passing proves nothing, since the pairs may come from different places: "abc" passes when one
  // field has "ab" and another "bc". The comparison below decides.
  if (!entry.loweredPairs.Holds(pairs)) return false;
  const auto fields = SearchedByLowerCase(*entry.doc);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (HoldsLowered(fields[i], entry.casings[i], needle)) return true;
  }
  return false;
}

void Catalogue::insert(Entry entry) {
  const Document& doc = *entry.doc;
  auto old = docs.find(doc.ID);
  // The old hash goes before the new one is set. The other way round, replacing a document by one
  // with the same hash would drop the mapping just made.
  if (old != docs.end()) byHash.erase(old->second.doc->Hash);
  byHash[doc.Hash] = doc.ID;
  // The key is copied first: the order in which the arguments below are
  // evaluated is unspecified, and the entry is moved away.
  std::string id = doc.ID;
  // A replacement makes a new version too, so a commit of an unchanged document still has a number
  // to wait for.
  entry.version = ++generation;
  if (old != docs.end()) {
    // A replaced document keeps its place in the scan order.
    entry.slot = old->second.slot;
    old->second = std::move(entry);  // the same node: `order` still points to it
    return;
  }
  entry.slot = order.size();
  // Pointers to the elements of an unordered_map survive a rehash, which is why `order` can keep
  // them. The rule to keep is order[entry.slot] == &entry.
  Entry& placed = docs.emplace(std::move(id), std::move(entry)).first->second;
  order.push_back(&placed);
}

namespace {

// Feeds the file open at `fd` to `reader` in pieces, so that its text is
// never held whole.
Status FeedFile(int fd, const std::string& path, JsonArrayReader& reader) {
  std::string piece(4 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      // A signal interrupted the read before any bytes came; try again.
      if (errno == EINTR) continue;
      return tessaly::unexpected(PosixError("read", path, errno));
    }
    // Zero bytes mean the end of the file, and the reader's closing status becomes the result.
    if (n == 0) return reader.Finish();
    if (Status written = reader.Write(std::string_view(piece.data(), static_cast<size_t>(n)));
        !written) {
      return written;
    }
  }
}

}  // namespace

// On failure the batches parsed before the error are still inserted, so the caller has to clear
// the catalogue before it reads again or gives up.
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
        // Empty after the wait means that parsing has ended too, so batches still queued at the
        // end are worked off before a maker leaves.
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
        // Numbered under the same lock as the pop, so the numbers follow the file order.
        number = taken++;
      }
      std::vector<Entry> entries;
      entries.reserve(batch.size());
      for (DocumentRef& doc : batch) entries.push_back(MakeEntry(std::move(doc)));
      {
        std::unique_lock lock(queueMu);
        // Waits for its turn: a maker that finishes batch 1 before batch 0 is in waits until
        // `inserted` is 1. This keeps the scan order, and which of two documents with one ID wins,
        // as in the file.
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
      // Wakes all of them, as the makers wait for different numbers and a single wake-up could
      // reach one whose turn has not come.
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
    // A moved-from vector has no promised content; clearing it makes it empty for the next batch.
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
  // Hands on the last, partly filled batch: of 600 documents, two batches of 256 went before and
  // 88 are left. It must come before `parsed` is set, or the makers could leave without it.
  handOn();
  {
    std::lock_guard lock(queueMu);
    parsed = true;
  }
  queued.notify_all();
  // The makers use this function's locals by reference, so they are joined before it returns,
  // after a failed reading as well.
  for (std::jthread& maker : makers) maker.join();
  return read;
}

void Catalogue::loadIndex() {
  FileDescriptor fd(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing index is the normal first start; anything else keeps the
    // file from being overwritten by the first save.
    setAsideIndex = errno != ENOENT;
    if (setAsideIndex) {
      load.index = IndexLoad::File::kUnreadable;
      load.unreadable = PosixError("open", indexPath, errno).text();
    }
    return;
  }
  // Takes back what a failed reading inserted. `order` points into `docs`, so the two are cleared
  // together, and versions count from 1 again.
  auto forget = [this] {
    docs.clear();
    order.clear();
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
    // Without anything to mend a second reading would fail alike, so the first error stands.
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
    load.index = IndexLoad::File::kUnreadable;
    load.unreadable = read.error().text();
    return;
  }
  load.index = IndexLoad::File::kRead;
  // Differs from `count` when an ID is repeated: three elements of which two share an ID give 2
  // here and 3 in the log.
  load.indexDocuments = docs.size();
  // What was just read is on disk already, so Saved answers yes for these versions before any
  // write.
  loaded = generation;
  Log("Loaded " + std::to_string(count) + " documents from index");
}

void Catalogue::loadJournal() {
  const std::string path = JoinPath({DirName(indexPath), "journal"});
  auto reading = ReadIndexJournal(path);
  if (!reading) {
    // `journal` stays null from here on. The checks of load.journal in CommitChange, Save,
    // SaveIfJournaled and StartRewriting keep the code that uses it from being reached.
    load.journal = Fail("failed to read the index journal", reading.error());
    return;
  }
  if (!reading->droppedLast.empty()) {
    Log("Dropped the last line of the index journal, a change that was never acknowledged: " +
        reading->droppedLast);
  }
  for (size_t line : reading->repeatedLines) {
    Log("Skipped line " + std::to_string(line) +
        " of the index journal, a repeat of the one before");
  }
  // The entries are made on a few threads, then played in order.
  std::vector<std::vector<Entry>> entries(reading->records.size());
  {
    constexpr size_t kMakers = 4;
    std::vector<std::jthread> makers;
    for (size_t t = 0; t < kMakers; ++t) {
      makers.emplace_back([&, t] {
        // Maker t takes every fourth record from t on: of 10 records, maker 1 makes 1, 5 and 9. No
        // two makers touch the same element of `entries`, so they need no lock, and they are
        // joined at the end of this block.
        for (size_t i = t; i < entries.size(); i += kMakers) {
          for (DocumentRef& doc : reading->records[i].puts) {
            entries[i].push_back(MakeEntry(std::move(doc)));
          }
        }
      });
    }
  }
  // Records are played in journal order, and puts before removals as in CommitChange. No lock is
  // taken, since the catalogue is still being constructed and the makers are done.
  for (size_t i = 0; i < entries.size(); ++i) {
    for (Entry& entry : entries[i]) insert(std::move(entry));
    for (const std::string& id : reading->records[i].removals) erase(id);
  }
  load.journalRecords = reading->records.size();
  loaded = generation;
  if (!reading->records.empty()) {
    Log("Played " + std::to_string(reading->records.size()) +
        " changes from the index journal onto the index");
    // Rewritten into the index by the first rewrite.
    clock.firstPending = clock.lastChange = std::chrono::steady_clock::now();
  }
  journal = std::make_unique<IndexJournal>(path, *reading);
}

Status Catalogue::Commit(DocumentRef doc) { return CommitChange({std::move(doc)}, {}); }

Status Catalogue::Remove(std::string_view id) { return CommitChange({}, {std::string(id)}); }

Status Catalogue::CommitChange(std::vector<DocumentRef> puts, std::vector<std::string> removals) {
  std::vector<Entry> entries;
  entries.reserve(puts.size());
  // Made before `mu` is taken, to keep the exclusive lock short.
  for (DocumentRef& doc : puts) entries.push_back(MakeEntry(std::move(doc)));
  uint64_t wanted;
  {
    // The whole change goes in under one hold of `mu`. appendRecord collects under the same lock,
    // so it sees all of the change or nothing, and one line holds it.
    std::unique_lock lock(mu);
    for (Entry& entry : entries) {
      unjournaled.insert(entry.doc->ID);
      insert(std::move(entry));
    }
    for (const std::string& id : removals) {
      // Asked before the erase; an ID that no document has is left out of the journal.
      if (docs.contains(id)) unjournaled.insert(id);
      erase(id);
    }
    wanted = generation;
  }
  // The change stands in memory even when the journal refuses writes.
  if (!load.journal) return load.journal;
  return appendThrough(wanted);
}

void Catalogue::erase(std::string_view id) {
  auto old = docs.find(std::string(id));
  if (old == docs.end()) return;
  // Done while the entry still exists, because the hash is read from its document.
  byHash.erase(old->second.doc->Hash);
  // The last entry takes the place of the one removed.
  const size_t slot = old->second.slot;
  // With A B C D in `order`, removing B gives A D C. When the removed entry is itself the last, it
  // is written onto itself and then popped.
  order[slot] = order.back();
  order[slot]->slot = slot;
  order.pop_back();
  docs.erase(old);
  // A removal makes a version too, so that its caller can wait for it to be flushed.
  ++generation;
}

Status Catalogue::Save() {
  if (!load.journal) return load.journal;
  return rewrite(false);
}

Status Catalogue::SaveIfJournaled() {
  if (!load.journal) return load.journal;
  {
    // Released before the rewrite, which takes clockMu itself.
    std::lock_guard lock(clockMu);
    if (!clock.firstPending) return {};
  }
  return rewrite(false);
}

void Catalogue::StartRewriting() {
  std::lock_guard lock(clockMu);
  // Called after each journaled change, so it has to be harmless when the thread already runs.
  // After Stop, `stopping` stays set and no new thread starts.
  if (stopping || rewriter.joinable() || !load.journal) return;
  // The thread takes no signal: the process's stop signals are for the
  // thread that waits for them, whenever this one starts.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the mask of the one that creates it, so signals are blocked around the
  // creation and the caller's mask is put back after.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  rewriter = std::thread([this] { rewriteLoop(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Catalogue::Stop() {
  std::thread ending;
  {
    std::lock_guard lock(clockMu);
    stopping = true;
    // Taken out under the lock but joined outside it: the loop needs clockMu to see `stopping` and
    // end. A second call finds no thread to join.
    ending = std::move(rewriter);
  }
  clockChanged.notify_all();
  if (ending.joinable()) ending.join();
}

void Catalogue::beginWrite() {
  std::unique_lock lock(commitMu);
  // A flag marks the writer, not a held mutex, so that others can take commitMu and queue up
  // during a slow disk write.
  writeDone.wait(lock, [this] { return !writing; });
  writing = true;
}

void Catalogue::endWrite() {
  {
    std::lock_guard lock(commitMu);
    writing = false;
  }
  writeDone.notify_all();
}

// Groups commits: if changes 5, 6 and 7 arrive while a line for 4 is being written, one of the
// waiting callers then writes a line for 7, and the others find `durable` at 7 and return without
// writing.
Status Catalogue::appendThrough(uint64_t wanted) {
  std::unique_lock lock(commitMu);
  // Only an append that begins from now on can report a failure to this
  // caller: an earlier one may have started before its change was in.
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
  // Set under the same hold of commitMu that found no writer, so two callers cannot both become
  // it.
  writing = true;
  const uint64_t sequence = writesStarted++;
  lock.unlock();

  uint64_t written = 0;
  Status status = appendRecord(written);

  lock.lock();
  writing = false;
  if (status) {
    // An index rewrite may have recorded a newer generation in the meantime, and the value must
    // not go back.
    if (!durable || *durable < written) durable = written;
  } else {
    lastFailure = FailedWrite{sequence, written, status.error()};
  }
  lock.unlock();
  writeDone.notify_all();
  if (status && onSaved) onSaved();
  return status;
}

Status Catalogue::appendRecord(uint64_t& written) {
  std::vector<std::string> ids;
  IndexJournalRecord record;
  {
    // The IDs, their documents and the generation are taken at one moment, so the line brings the
    // journal up to exactly `written`. It holds the state now, not the steps: a document put twice
    // appears once, and one put and then removed appears as a removal.
    std::unique_lock lock(mu);
    ids.assign(unjournaled.begin(), unjournaled.end());
    unjournaled.clear();
    written = generation;
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      if (auto found = docs.find(id); found != docs.end()) {
        record.puts.push_back(found->second.doc);
      } else {
        record.removals.push_back(id);
      }
    }
  }
  // Earlier lines hold everything, so this counts as success and the caller may record `written`
  // as durable.
  if (ids.empty()) return {};
  if (Status appended = journal->Append(std::move(record)); !appended) {
    // The next line holds them.
    std::unique_lock lock(mu);
    // IDs go back, not documents, so the next line picks up whatever each ID stands for by then.
    unjournaled.insert(ids.begin(), ids.end());
    return appended;
  }
  {
    std::lock_guard lock(commitMu);
    // The line just appended has the number before the next one. The rewrite uses this pair to
    // tell which lines its index covers.
    lineGenerations.emplace_back(journal->nextSequence() - 1, written);
  }
  {
    std::lock_guard lock(clockMu);
    clock.lastChange = std::chrono::steady_clock::now();
    // Keeps the time of the oldest change not yet in the index; lastChange above moves with each
    // line.
    if (!clock.firstPending) clock.firstPending = clock.lastChange;
  }
  clockChanged.notify_all();
  StartRewriting();
  return {};
}

Status Catalogue::rewrite(bool always) {
  std::lock_guard rewriting(rewriteMu);
  const auto began = std::chrono::steady_clock::now();
  std::vector<DocumentRef> snapshot;
  uint64_t written;
  {
    std::shared_lock lock(mu);
    written = generation;
    if (!always && rewritten == written && !setAsideIndex) {
      std::lock_guard clockLock(clockMu);
      // Even with no newer version, lines may be left to cut, for example after a cut that failed.
      if (!clock.firstPending) return {};
    }
    snapshot.reserve(order.size());
    // Copies references, not documents. Commits go on during the write, as an insert swaps an
    // entry's document instead of altering it.
    for (const Entry* entry : order) snapshot.push_back(entry->doc);
  }
  // A failure leaves the journal uncut, so its lines still hold the changes.
  if (Status saved = writeIndex(snapshot); !saved) return saved;
  snapshot = {};
  rewritten = written;
  {
    std::lock_guard lock(commitMu);
    // The index on disk makes these versions durable even when their journal line failed. Callers
    // waiting in appendThrough learn of it from the notification in endWrite.
    if (!durable || *durable < written) durable = written;
  }

  // The lines the index now holds are cut away; those made since it was
  // taken stay.
  beginWrite();
  uint64_t firstKept;
  {
    std::lock_guard lock(commitMu);
    while (!lineGenerations.empty() && lineGenerations.front().second <= written) {
      lineGenerations.pop_front();
    }
    firstKept = lineGenerations.empty() ? journal->nextSequence() : lineGenerations.front().first;
  }
  const Status cut = journal->CutBefore(firstKept);
  // Asked before endWrite, while the journal still belongs to this thread.
  const bool linesLeft = journal->records() > 0;
  endWrite();
  {
    std::lock_guard lock(clockMu);
    if (linesLeft) {
      // Lines that outlast a successful cut were made after the snapshot, so `began` is no later
      // than their changes.
      clock.firstPending = began;
    } else {
      clock.firstPending.reset();
    }
  }
  // Called even when the cut failed, because the index itself was written.
  if (onSaved) onSaved();
  if (!cut) return Fail("failed to cut the index journal", cut.error());
  return {};
}

void Catalogue::rewriteLoop() {
  std::unique_lock lock(clockMu);
  while (WaitUntilRewriteDue(lock, clockChanged, clock, rewriteSettings, stopping)) {
    // The rewrite takes clockMu and the disk work is slow, so the lock is let go here and taken
    // again before `clock` is touched.
    lock.unlock();
    const Status done = rewrite(true);
    lock.lock();
    if (done) {
      clock.failedAt.reset();
    } else {
      clock.failedAt = std::chrono::steady_clock::now();
      Log("Failed to rewrite the index: " + EscapeControl(done.error().text()) +
          "; the journal holds the changes; trying again in " +
          std::to_string(rewriteSettings.longest.count() / 1000) + " s");
    }
  }
}

Status Catalogue::writeIndex(const std::vector<DocumentRef>& snapshot) {
  if (auto made = MakeDirs(DirName(indexPath)); !made) return made;
  // An index that is a symbolic link stays one: the file it names is replaced.
  const std::string target = FollowLinks(indexPath);
  if (setAsideIndex) {
    const std::string aside = target + ".unreadable-" + FormatRFC3339(Timestamp::Now());
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      // A file that is gone needs no moving. Other errors end the write, so the unreadable file is
      // not replaced, and the flag stays set for the next try.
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
  list.reserve(order.size());
  for (const Entry* entry : order) list.push_back(entry->doc);
  return list;
}

std::shared_ptr<const DocumentJson> Catalogue::GetJson(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = docs.find(std::string(id));
  return it == docs.end() ? nullptr : it->second.json;
}

std::vector<std::shared_ptr<const DocumentJson>> Catalogue::ListJson() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<const DocumentJson>> list;
  list.reserve(order.size());
  for (const Entry* entry : order) list.push_back(entry->json);
  return list;
}

Catalogue::Known Catalogue::Lookup(std::string_view hash, std::string_view id) const {
  std::shared_lock lock(mu);
  Known known{.id = docs.contains(std::string(id))};
  if (auto found = byHash.find(std::string(hash)); found != byHash.end()) {
    known.hash = true;
    // The at() finds its entry because insert and erase drop a hash together with the document
    // that byHash names for it.
    known.version = docs.at(found->second).version;
  }
  return known;
}

uint64_t Catalogue::Version() const {
  std::shared_lock lock(mu);
  return generation;
}

bool Catalogue::Saved(uint64_t version) const {
  // `loaded` is fixed once construction ends, so it is read without a lock.
  if (version <= loaded) return true;
  std::lock_guard lock(commitMu);
  return durable && *durable >= version;
}

namespace {

// The parts a scan of `count` entries is cut into on `threads` threads:
// enough for each thread to take several, so that threads slowed by other
// work hold back little, and parts of about 2,048 entries in a large
// catalogue, so that each part is worth handing over.
size_t ScanParts(size_t count, unsigned threads) {
  // On 8 threads, 1,000 entries make 32 parts and 100,000 make 48; 10 entries make 10 parts, and
  // none make 0.
  return std::min(count, std::max<size_t>(4 * threads, count / 2048));
}

// The entries [begin, end) of `part` when `count` are cut into `parts`.
std::pair<size_t, size_t> PartRange(size_t count, size_t parts, size_t part) {
  // Ten entries in 3 parts give [0, 3), [3, 6) and [6, 10): each part begins where the one before
  // ends, so none is skipped or scanned twice.
  return {count * part / parts, count * (part + 1) / parts};
}

}  // namespace

std::optional<std::vector<DocumentRef>> Catalogue::Search(
    std::string_view query, const std::function<bool()>& abandoned) const {
  const std::string needle = ToLowerSimple(query);
  BytePairs pairs;
  pairs.Add(needle);
  std::shared_lock lock(mu);
  const size_t parts = ScanParts(order.size(), pool.threads());
  // One list per part lets the threads write without a lock, and joining the lists in part order
  // below gives the scan order.
  std::vector<std::vector<DocumentRef>> found(parts);
  const bool whole = pool.Run(
      parts,
      [&](size_t part) {
        const auto [begin, end] = PartRange(order.size(), parts, part);
        for (size_t i = begin; i < end; ++i) {
          PrefetchAhead(order, i, end);
          if (Matches(*order[i], needle, pairs)) found[part].push_back(order[i]->doc);
        }
      },
      abandoned);
  if (!whole) return std::nullopt;
  std::vector<DocumentRef> results;
  size_t count = 0;
  for (const std::vector<DocumentRef>& some : found) count += some.size();
  // An empty catalogue ends here as well, even for an empty query.
  if (count == 0) return std::nullopt;
  results.reserve(count);
  for (std::vector<DocumentRef>& some : found) {
    std::move(some.begin(), some.end(), std::back_inserter(results));
  }
  return results;
}

FindResult Catalogue::Find(const FindRequest& request) const {
  std::shared_lock lock(mu);
  // At least one, so that finders[0] exists for an empty catalogue; the pool is then given no
  // parts to run.
  const size_t parts = std::max<size_t>(1, ScanParts(order.size(), pool.threads()));
  std::vector<Finder> finders;
  finders.reserve(parts);
  for (size_t part = 0; part < parts; ++part) finders.emplace_back(request);
  pool.Run(
      order.empty() ? 0 : parts,
      [&](size_t part) {
        const auto [begin, end] = PartRange(order.size(), parts, part);
        for (size_t i = begin; i < end; ++i) {
          PrefetchAhead(order, i, end);
          finders[part].Consider(order[i]->doc, order[i]->facts);
        }
      },
      request.abandoned);
  for (size_t part = 1; part < parts; ++part) finders[0].Absorb(std::move(finders[part]));
  FindResult result = finders[0].Finish();
  // The lock held since the scan keeps these IDs present. JSON is attached to the page alone, not
  // to all matches.
  for (FoundDocument& found : result.page) found.json = docs.at(found.doc->ID).json;
  return result;
}

}  // namespace tessaly::processor
