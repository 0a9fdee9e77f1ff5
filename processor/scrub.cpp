/*
 * Reads the stored copies of documents at a limited rate, compares their SHA-256 with the
 * catalogue's, and looks for missing records and for files that no document names. The thread's
 * loop waits until a pass is due and calls RunPass, which checks documents in ID order and then
 * looks for unnamed files. The start and position of a pass are kept in the state file, so one cut
 * short goes on from there after a restart. Findings and progress are shared with Snapshot under
 * mu, while passMu lets only one pass run at a time.
 */
#include "processor/scrub.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/text.h"
#include "processor/archive_files.h"
#include "processor/record.h"
#include "processor/store.h"

namespace tessaly::processor {

// The state file is written with this function too, and DecodeFinding reads the same keys back, so
// the two must change together.
void WriteScrubFinding(JsonWriter& out, const ScrubFinding& finding) {
  out.BeginObject();
  out.Key("id"), out.String(finding.id);
  out.Key("problem"), out.String(finding.problem);
  out.Key("path"), out.String(finding.path);
  if (!finding.detail.empty()) out.Key("detail"), out.String(finding.detail);
  out.Key("found"), out.String(FormatRFC3339(finding.found));
  out.EndObject();
}

// Books bytes already read and returns how long to wait before reading on. At 1,000,000 bytes a
// second, 500,000 bytes read at 0 s give a wait of 0.5 s; the same amount read at 0.5 s moves next
// to 1 s. A rate of 0 means no limit.
std::chrono::nanoseconds Pacer::Read(uint64_t bytes, Clock::time_point now) {
  if (rate == 0) return {};
  // Reading never goes on before `next`; a reader that fell behind starts
  // again from now, saving nothing up.
  const Clock::time_point from = next && *next > now ? *next : now;
  // Worked out in floating point because bytes times 1e9 would no longer fit 64 bits from about
  // 18.4 GB on.
  next = from + std::chrono::nanoseconds(static_cast<int64_t>(
                    static_cast<long double>(bytes) * 1e9L / static_cast<long double>(rate)));
  return *next - now;
}

namespace {

constexpr size_t kSaveEvery = 256;  // documents between saves of the state
constexpr std::chrono::nanoseconds kUnderWay = std::chrono::seconds(10);

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Describe(const ScrubFinding& f) {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"mismatch", "its stored copy does not match its hash"},
      {"missing_copy", "its stored copy is missing"},
      {"unreadable_copy", "its stored copy cannot be read"},
      {"missing_record", "its record is missing"},
      {"unnamed_copy", "a stored copy that no document names"},
      {"unnamed_record", "a record that no document names"},
  };
  auto words = kWords.find(f.problem);
  std::string text = f.id + ": " + (words == kWords.end() ? f.problem : words->second) + " (" +
                     EscapeControl(f.path) + ")";
  if (!f.detail.empty()) text += ": " + EscapeControl(f.detail);
  return text;
}

Result<ScrubFinding> DecodeFinding(JsonNode& node) {
  ScrubFinding finding;
  std::string found;
  JsonFields fields;
  fields.Text("id", finding.id)
      .Text("problem", finding.problem)
      .Text("path", finding.path)
      .Text("detail", finding.detail)
      .Text("found", found);
  if (Status decoded = fields.Decode(node); !decoded) return tessaly::unexpected(decoded.error());
  // A time that cannot be read leaves the default in place and does not fail the whole state.
  if (auto when = ParseRFC3339(found)) finding.found = *when;
  return finding;
}

}  // namespace

Scrubber::Scrubber(std::string root, const Catalogue& docs, ScrubSettings chosen)
    : baseDir(std::move(root)),
      catalogue(docs),
      settings(std::move(chosen)),
      statePath(JoinPath({baseDir, "index", "scrub.json"})) {
  // No thread of the scrubber runs yet, so loadState can fill the shared fields without taking mu.
  loadState();
}

Scrubber::~Scrubber() { Stop(); }

void Scrubber::Start() {
  // Zero or fewer days turns off the timed passes only; RunPass can still be called directly. A
  // second call while the thread exists changes nothing.
  if (settings.days <= 0 || thread.joinable()) return;
  thread = std::jthread([this] { loop(); });
}

void Scrubber::Stop() {
  {
    // Set under mu so that a pause between testing the flag and going to sleep cannot miss the
    // notification.
    std::lock_guard lock(mu);
    stop = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool Scrubber::stopping() const {
  std::lock_guard lock(mu);
  return stop;
}

Pacer::Clock::time_point Scrubber::now() const {
  return settings.now ? settings.now() : Pacer::Clock::now();
}

// Returns false once the scrubber is to stop, which callers take as the sign to give up.
bool Scrubber::pause(std::chrono::nanoseconds d) {
  if (settings.sleep) {
    settings.sleep(d);
    return !stopping();
  }
  std::unique_lock lock(mu);
  wake.wait_for(lock, d, [this] { return stop; });
  return !stop;
}

void Scrubber::loop() {
  const auto started = std::chrono::system_clock::now();
  for (;;) {
    std::chrono::system_clock::time_point due;
    {
      std::lock_guard lock(mu);
      // After a finished pass the next is due the set number of days from its end. A first pass,
      // or one cut short, waits only the start delay, counted from the start of this thread.
      if (lastPass && !passBegan) {
        due = lastPass->seconds + std::chrono::days(settings.days);
      } else {
        due = started + settings.startDelay;
      }
    }
    const auto wait = due - std::chrono::system_clock::now();
    if (wait > std::chrono::nanoseconds(0) && !pause(wait)) return;
    if (stopping()) return;
    // A wait may end early when the clock is set; the due time decides.
    if (std::chrono::system_clock::now() < due) continue;
    RunPass();
    if (stopping()) return;
  }
}

void Scrubber::loadState() {
  auto text = ReadFile(statePath);
  if (!text) {
    // A file that does not exist is the normal case before the first save, so it is not logged.
    if (text.error().sysErrno() != ENOENT) {
      Log("Failed to read the scrub's state: " + EscapeControl(text.error().text()));
    }
    return;
  }
  auto value = ParseJson(*text);
  std::string last, began;
  std::vector<ScrubFinding> read;
  JsonFields fields;
  fields.Text("last_pass", last)
      .Text("pass_began", began)
      .Text("position", position)
      .Custom("findings", [&read](JsonNode& node) -> Status {
        if (node.kind != JsonNode::Kind::Array) return Fail("findings: not an array");
        for (JsonNode& element : node.elements) {
          auto finding = DecodeFinding(element);
          if (!finding) return Fail("findings", finding.error());
          read.push_back(std::move(*finding));
        }
        return {};
      });
  Status decoded = value ? fields.Decode(*value) : Status(tessaly::unexpected(value.error()));
  if (!decoded) {
    Log("Failed to read the scrub's state: " +
        EscapeControl(Error("cannot read " + statePath, decoded.error()).text()));
    // The position was decoded straight into the member and has to be undone when a later field
    // fails. Findings went into a local list and are simply left behind, so the next pass begins
    // from the first document.
    position.clear();
    return;
  }
  lastPass = ParseRFC3339(last);
  passBegan = ParseRFC3339(began);
  // A position means something only together with the pass it belongs to.
  if (!passBegan) position.clear();
  for (ScrubFinding& finding : read) {
    // The key is copied first because the finding is moved from in the next statement.
    std::string id = finding.id;
    findings[id].push_back(std::move(finding));
  }
}

void Scrubber::saveState() {
  JsonWriter out;
  {
    // The lock covers only the building of the text, so Snapshot does not have to wait for the
    // disk. A failed write is logged and the state stays in memory for the next save.
    std::lock_guard lock(mu);
    out.BeginObject();
    if (lastPass) out.Key("last_pass"), out.String(FormatRFC3339Nano(*lastPass));
    if (passBegan) {
      out.Key("pass_began"), out.String(FormatRFC3339Nano(*passBegan));
      out.Key("position"), out.String(position);
    }
    out.Key("findings"), out.BeginArray();
    for (const auto& [id, list] : findings) {
      for (const ScrubFinding& f : list) WriteScrubFinding(out, f);
    }
    out.EndArray();
    out.EndObject();
  }
  if (auto made = MakeDirs(DirName(statePath)); !made) {
    Log("Failed to save the scrub's state: " + EscapeControl(made.error().text()));
    return;
  }
  if (auto saved = ReplaceFile(statePath, out.str(), 0644); !saved) {
    Log("Failed to save the scrub's state: " + EscapeControl(saved.error().text()));
  }
}

void Scrubber::found(ScrubFinding finding) {
  finding.found = Timestamp::Now();
  Log("Scrub: damaged " + Describe(finding));
  {
    std::lock_guard lock(mu);
    std::string id = finding.id;
    findings[id].push_back(std::move(finding));
  }
  // Saved at once so that a finding outlives a restart in the middle of a pass. The lock is
  // released before this because saveState takes mu itself.
  saveState();
}

// Returns false only when the scrubber is stopping. RunPass then leaves the position at the
// document before, and this one is read again when the pass goes on.
bool Scrubber::check(const Document& doc, Pacer& pacer) {
  {
    // This document's findings are those of this check from now on.
    std::lock_guard lock(mu);
    findings.erase(doc.ID);
  }
  const std::string copy = StoredCopy(baseDir, doc);
  auto hash = Sha256OfFile(copy, [&](size_t bytes) -> Status {
    const auto wait = pacer.Read(bytes, now());
    if (wait > std::chrono::nanoseconds(0) && !pause(wait)) return Fail("the scrub stopped");
    return {};
  });
  // A stop makes the hash fail as well, so it has to be recognised before a failure is taken for
  // an unreadable copy.
  if (stopping()) return false;
  // A document deleted or changed meanwhile is checked at the next pass.
  const DocumentRef current = catalogue.Get(doc.ID);
  if (current == nullptr || StoredCopy(baseDir, *current) != copy) return true;
  if (!hash) {
    const bool missing = hash.error().sysErrno() == ENOENT;
    found({.id = doc.ID,
           .problem = missing ? "missing_copy" : "unreadable_copy",
           .path = copy,
           .detail = missing ? "" : hash.error().text()});
  } else if (*hash != doc.Hash) {
    found({.id = doc.ID, .problem = "mismatch", .path = copy, .detail = "SHA-256 " + *hash});
  }
  // Uses the document as the catalogue holds it now, since its record may have moved while the
  // copy was being read.
  const std::string record = RecordLocation(baseDir, *current);
  if (!Exists(record)) found({.id = doc.ID, .problem = "missing_record", .path = record});
  return true;
}

void Scrubber::lookForUnnamed(int64_t passStart) {
  {
    std::lock_guard lock(mu);
    // Earlier unnamed findings go first, because the search below reports again those that still
    // hold; keeping them would list each twice.
    for (auto& [id, list] : findings) {
      std::erase_if(list, [](const ScrubFinding& f) { return f.problem.starts_with("unnamed_"); });
    }
    std::erase_if(findings, [](const auto& entry) { return entry.second.empty(); });
  }
  // A file written since shortly before the pass began may be an upload
  // under way, whose document is catalogued a moment after its files are
  // written.
  const int64_t since = passStart - kUnderWay.count();
  for (const ArchivedFile& file : ListStoredCopies(baseDir)) {
    // For a pass begun at 12:00:00, files modified at 11:59:50 or later are left for a later pass.
    if (file.modified >= since) continue;
    const DocumentRef doc = catalogue.Get(file.id);
    // Knowing the ID is not enough: a second copy lying at another path than the document's own is
    // reported too.
    if (doc == nullptr || StoredCopy(baseDir, *doc) != file.path) {
      found({.id = file.id, .problem = "unnamed_copy", .path = file.path});
    }
  }
  for (const ArchivedFile& file : ListRecords(baseDir)) {
    if (file.modified >= since) continue;
    const DocumentRef doc = catalogue.Get(file.id);
    if (doc == nullptr || RecordLocation(baseDir, *doc) != file.path) {
      found({.id = file.id, .problem = "unnamed_record", .path = file.path});
    }
  }
}

std::vector<ScrubFinding> Scrubber::RunPass() {
  std::lock_guard pass(passMu);
  std::vector<DocumentRef> docs = catalogue.List();
  // The order gives the saved position its meaning: documents up to that ID are done. One added
  // during an interrupted pass with a smaller ID waits for the next pass.
  std::sort(docs.begin(), docs.end(),
            [](const DocumentRef& a, const DocumentRef& b) { return a->ID < b->ID; });
  std::string after;
  {
    std::lock_guard lock(mu);
    if (!passBegan) {
      passBegan = Timestamp::Now();
      position.clear();
    }
    after = position;
    running = true;
    total = docs.size();
    checked = 0;
  }
  // Read without mu because, after construction, only RunPass changes this field, and passMu keeps
  // other passes out.
  const Timestamp began = *passBegan;
  Log(after.empty() ? "Scrub: a pass over " + std::to_string(docs.size()) + " documents begins"
                    : "Scrub: the pass goes on after " + after);
  Pacer pacer(settings.bytesPerSecond);
  size_t sinceSave = 0;
  for (const DocumentRef& doc : docs) {
    if (stopping()) break;
    // Documents done before the interruption still count as checked, so with 400 of 1000 behind it
    // a resumed pass shows 400 before it reads anything.
    if (doc->ID <= after && !after.empty()) {
      std::lock_guard lock(mu);
      ++checked;
      continue;
    }
    if (!check(*doc, pacer)) break;
    {
      std::lock_guard lock(mu);
      position = doc->ID;
      ++checked;
    }
    if (++sinceSave == kSaveEvery) {
      saveState();
      sinceSave = 0;
    }
  }
  std::vector<ScrubFinding> all;
  if (stopping()) {
    // passBegan and position stay set, which is what lets the pass go on later. The search for
    // unnamed files is left out and the returned list is empty.
    saveState();
    std::lock_guard lock(mu);
    running = false;
    return all;
  }
  // Converts the start to nanoseconds, the unit file times are compared in: 5 s and 250 ns become
  // 5,000,000,250.
  lookForUnnamed(static_cast<int64_t>(began.seconds.time_since_epoch().count()) * 1'000'000'000 +
                 began.subseconds.count());
  {
    std::lock_guard lock(mu);
    // What was found for documents that have gone since is no longer news.
    for (auto& [id, list] : findings) {
      // Unnamed findings are kept, as having no document in the catalogue is often the very thing
      // they report.
      if (catalogue.Get(id) != nullptr) continue;
      std::erase_if(list, [](const ScrubFinding& f) { return !f.problem.starts_with("unnamed_"); });
    }
    std::erase_if(findings, [](const auto& entry) { return entry.second.empty(); });
    lastPass = Timestamp::Now();
    // With passBegan empty, the loop counts the next due time from lastPass and the next pass
    // starts at the first document.
    passBegan.reset();
    position.clear();
    running = false;
    for (const auto& [id, list] : findings) all.insert(all.end(), list.begin(), list.end());
  }
  saveState();
  Log("Scrub: the pass ended, " + std::to_string(docs.size()) + " documents checked, " +
      std::to_string(all.size()) + " damages found");
  return all;
}

ScrubStatus Scrubber::Snapshot() const {
  // Everything is copied under one lock, so progress and findings fit together even while a pass
  // is running.
  std::lock_guard lock(mu);
  ScrubStatus status{.enabled = settings.days > 0,
                     .lastPass = lastPass,
                     .running = running,
                     .checked = checked,
                     .total = total};
  for (const auto& [id, list] : findings) {
    status.findings.insert(status.findings.end(), list.begin(), list.end());
  }
  return status;
}

}  // namespace tessaly::processor
