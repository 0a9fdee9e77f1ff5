#include "watcher/watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "watcher/completeness.h"
#include "watcher/writers.h"

namespace tessaly::watcher {
namespace {

// The longest pause kept as the analysis service asks: a year, which keeps
// the clock's arithmetic far from overflowing.
constexpr std::chrono::seconds kLongestPause = std::chrono::hours(24 * 365);

bool SupportedName(const std::string& path) { return !processor::MediaTypeOf(path).empty(); }

// What `path` names, following a final symbolic link like the pipeline's read.
std::optional<FileIdentity> ShapeOf(const std::string& path, bool* isDir = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return FileIdentity::Of(st);
}

// The names of the entries of `dir` that are not directories, judged from the
// listing itself without following symbolic links, in byte order.
Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return tessaly::unexpected(PosixError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return tessaly::unexpected(PosixError("readdir", dir, err));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Why an entry whose name has no supported extension is never analysed, in
// the pipeline's words.
std::string RefusalOf(const std::string& name) {
  const std::string ext = ToLowerSimple(Extension(name));
  return ext.empty() ? "unsupported file type: no extension" : "unsupported file type: " + ext;
}

// Whether `name` names one entry directly in a folder, and one that is not
// hidden: the entries that Remove and RetryNow may be asked about.
Status CheckEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return tessaly::unexpected(Error("not a name of a file in the inbox", EINVAL));
  }
  if (name.starts_with('.')) {
    return tessaly::unexpected(Error("hidden and temporary files are not the inbox's own", EPERM));
  }
  return {};
}

// The path with every symbolic link resolved; nothing when it names no file.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real = resolved;
  std::free(resolved);
  return real;
}

}  // namespace

Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                     Settings settings) {
  (void)MakeDirs(inbox, 0755);  // a missing inbox shows in the registration
  auto notifier = Notifier::New();
  if (!notifier) return tessaly::unexpected(std::move(notifier.error()));
  if (auto added = (*notifier)->Add(inbox); !added) return tessaly::unexpected(added.error());
  return std::unique_ptr<Watcher>(
      new Watcher(proc, std::move(*notifier), std::move(inbox), settings));
}

Watcher::Watcher(processor::Processor* processor, std::unique_ptr<Notifier> changes,
                 std::string dir, Settings chosen)
    : proc(processor),
      notifier(std::move(changes)),
      inbox(std::move(dir)),
      settings(chosen),
      waits{.settlePause = chosen.settlePause,
            .openStillness = chosen.openStillness,
            .incompleteWait = chosen.incompleteWait},
      candidates(waits) {}

Watcher::~Watcher() {
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void Watcher::Watch() {
  for (int i = 0; i < std::max(1, settings.workers); ++i) {
    workers.emplace_back([this] { workLoop(); });
  }
  for (int i = 0; i < std::max(1, settings.retryWorkers); ++i) {
    workers.emplace_back([this] { retryLoop(); });
  }
  processExisting();
  for (;;) {
    if (stopped()) break;
    absorbFailedUploads();
    const auto next = takeDue();
    if (stopped()) break;
    Notification n = next ? notifier->Next(std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(*next - Clock::now(), Clock::duration::zero())))
                          : notifier->Next();
    if (std::holds_alternative<Ended>(n)) break;
    if (auto* error = std::get_if<Error>(&n)) {
      Log("Watcher error: " + EscapeControl(error->text()));
    } else if (auto* event = std::get_if<Event>(&n)) {
      onEvent(*event);
      // Entries of any kind, refused ones too, show in the status.
      statusChanged();
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;  // ends the workers too when the inbox went away
  }
  changed.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
}

void Watcher::Stop() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  changed.notify_all();
  notifier->Close();
}

void Watcher::processExisting() {
  auto names = ListFiles(inbox);
  if (!names) {
    Log("Failed to read inbox: " + EscapeControl(names.error().text()));
    return;
  }
  const auto now = Clock::now();
  for (const std::string& name : *names) {
    const std::string path = JoinPath({inbox, name});
    if (!SupportedName(path)) continue;
    // Nothing tells whether its writer is done: it waits the longer time.
    Candidate c{.wait = WaitReason::kStillness,
                .complete = false,
                .since = now,
                .shape = ShapeOf(path),
                .order = arrivals++};
    std::lock_guard lock(candidatesMu);
    candidates.Put(path, c);
  }
  statusChanged();
}

void Watcher::onEvent(const Event& event) {
  if (!SupportedName(event.path)) return;
  const auto now = Clock::now();
  if (event.removed && !event.created) {
    std::scoped_lock lock(candidatesMu, mu);
    candidates.Erase(event.path);
    failures.erase(event.path);
    supersedeLocked(event.path);
    return;
  }
  bool isDir = false;
  const auto shape = ShapeOf(event.path, &isDir);
  if (event.created || event.complete) {
    if (alreadyTried(event.path, shape)) return;
    std::scoped_lock lock(candidatesMu, mu);
    std::optional<Candidate> found = candidates.Find(event.path);
    Candidate c = found ? *found : Candidate{.order = arrivals++};
    // Nothing writes a directory: it is as complete as it will get.
    c.complete = event.complete || isDir;
    c.wait = c.complete ? WaitReason::kStillness : WaitReason::kWritten;
    c.since = now;
    c.shape = shape;
    candidates.Put(event.path, c);
    // A new version replaces one that waits for a worker or for another try.
    failures.erase(event.path);
    supersedeLocked(event.path);
    return;
  }
  // Written again: its writer is at work, and it waits the longer time until
  // it is closed again; one that waited for a worker waits so too.
  std::scoped_lock lock(candidatesMu, mu);
  std::optional<Candidate> c = candidates.Find(event.path);
  if (!c) {
    if (std::erase_if(queue, [&](const Queued& q) { return q.path == event.path; }) == 0) return;
    c = Candidate{.order = arrivals++};
  }
  c->complete = false;
  c->wait = WaitReason::kWritten;
  c->since = now;
  c->shape = shape;
  candidates.Put(event.path, *c);
}

std::optional<Clock::time_point> Watcher::takeDue() {
  for (;;) {
    if (stopped()) return std::nullopt;
    std::string path;
    {
      std::lock_guard lock(candidatesMu);
      const std::optional<CandidateQueue::Due> earliest = candidates.Earliest();
      if (!earliest) return std::nullopt;
      if (earliest->at > Clock::now()) return earliest->at;
      path = earliest->path;
    }
    // Looked at without the lock, judged with it.
    const Observation seen = observe(path);
    Verdict verdict = Verdict::kKeep;
    {
      std::scoped_lock lock(candidatesMu, mu);
      const std::optional<Candidate> c = candidates.Find(path);
      if (!c) continue;
      const Judgement judgement = Judge(*c, seen, waits);
      verdict = judgement.verdict;
      if (verdict == Verdict::kKeep) {
        candidates.Put(path, judgement.candidate);
      } else {
        candidates.Erase(path);
      }
      if (judgement.incomplete) {
        Log("Warning: " + EscapeControl(path) +
            " looks incomplete (no end-of-file marker); archiving it anyway");
      }
      if (verdict == Verdict::kQueue &&
          std::none_of(queue.begin(), queue.end(),
                       [&](const Queued& q) { return q.path == path; })) {
        queue.push_back({.path = path, .since = Clock::now()});
      }
    }
    if (verdict == Verdict::kQueue) changed.notify_all();
    statusChanged();
  }
}

Observation Watcher::observe(const std::string& path) {
  Observation seen{.now = Clock::now(), .shape = ShapeOf(path)};
  if (!seen.shape) return seen;
  absorbFailedUploads();
  seen.alreadyTried = alreadyTried(path, seen.shape);
  seen.writers = OpenWriters(path);
  if (const Result<bool> whole = FileLooksWhole(path)) seen.endLooksWhole = *whole;
  return seen;
}

void Watcher::absorbFailedUploads() {
  for (processor::Processor::FailedUpload& upload : proc->TakeFailedUploads()) {
    // An unsupported type is refused for good; the inbox's listing tells of it.
    if (!SupportedName(upload.path)) continue;
    if (!upload.failure) {
      // Archived, but the index could not be saved: taking it again now
      // would find it catalogued and remove it, so it waits for the next
      // start, which archives it again.
      leftForNextStart[upload.path] = upload.file;
      continue;
    }
    const Error& failure = *upload.failure;
    {
      std::lock_guard lock(mu);
      Failure& f = failures[upload.path];
      f = {.file = upload.file, .reason = failure.text(), .tries = 1};
      if (failure.mayPass()) f.due = Clock::now() + retryPause(1, failure.retryAfter());
      if (failure.throttled()) holdBackLocked(failure.retryAfter());
    }
    changed.notify_all();
    statusChanged();
  }
}

std::chrono::milliseconds Watcher::retryPause(
    int tries, std::optional<std::chrono::seconds> retryAfter) const {
  auto pause = settings.firstRetryPause;
  for (int i = 1; i < tries && pause < settings.maxRetryPause; ++i) pause *= 2;
  pause = std::min(pause, settings.maxRetryPause);
  if (retryAfter)
    pause = std::max<std::chrono::milliseconds>(pause, std::min(*retryAfter, kLongestPause));
  return pause;
}

void Watcher::holdBackLocked(std::optional<std::chrono::seconds> retryAfter) {
  const std::chrono::milliseconds pause =
      retryAfter ? std::chrono::milliseconds(std::min(*retryAfter, kLongestPause))
                 : settings.firstRetryPause;
  const auto until = Clock::now() + pause;
  if (until <= heldBackUntil) return;
  heldBackUntil = until;
  Log("The analysis service asked to hold back: no analysis starts for the next " +
      std::to_string(std::chrono::ceil<std::chrono::seconds>(pause).count()) + " s");
}

void Watcher::supersedeLocked(const std::string& path) {
  std::erase_if(queue, [&](const Queued& q) { return q.path == path; });
  if (auto found = running.find(path); found != running.end()) found->second.replaced = true;
}

bool Watcher::alreadyTried(const std::string& path, const std::optional<FileIdentity>& file) {
  auto left = leftForNextStart.find(path);
  if (left != leftForNextStart.end()) {
    if (file && left->second == *file) return true;
    leftForNextStart.erase(left);  // another version: a new file
  }
  std::lock_guard lock(mu);
  auto failed = failures.find(path);
  return failed != failures.end() && file && failed->second.file == *file;
}

void Watcher::run(const std::string& path, int tries) {
  const Status processed = proc->ProcessFile(path);
  std::optional<FileIdentity> file;
  if (!processed) {
    Log("Failed to process " + EscapeControl(path) + ": " +
        EscapeControl(processed.error().text()));
    file = IdentityOf(path);
  }
  {
    std::lock_guard lock(mu);
    auto found = running.find(path);
    const bool replaced = found == running.end() || found->second.replaced;
    if (found != running.end()) running.erase(found);
    if (!processed) {
      const Error& failure = processed.error();
      if (failure.throttled()) holdBackLocked(failure.retryAfter());
      // A file that is gone needs nothing more, and a new version is a new
      // file, which the Watch() thread takes.
      if (file && !replaced) {
        Failure& f = failures[path];
        f = {.file = *file, .reason = failure.text(), .tries = tries + 1};
        if (failure.mayPass()) f.due = Clock::now() + retryPause(tries + 1, failure.retryAfter());
      }
    }
  }
  changed.notify_all();
  statusChanged();
}

void Watcher::workLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stop) return;
    if (Clock::now() < heldBackUntil) {
      // A copy: the wait reads its deadline while others may move this one.
      const Clock::time_point until = heldBackUntil;
      changed.wait_until(lock, until);
      continue;
    }
    // A path whose older version is still under way waits for that run.
    auto next = std::find_if(queue.begin(), queue.end(),
                             [this](const Queued& q) { return !running.contains(q.path); });
    if (next == queue.end()) {
      changed.wait(lock);
      continue;
    }
    const std::string path = next->path;
    queue.erase(next);
    running[path] = {.tries = 0, .since = Clock::now()};
    statusChanged();
    lock.unlock();
    run(path, 0);
    lock.lock();
  }
}

void Watcher::retryLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stop) return;
    const auto now = Clock::now();
    if (now < heldBackUntil) {
      const Clock::time_point until = heldBackUntil;  // see workLoop
      changed.wait_until(lock, until);
      continue;
    }
    auto next = failures.end();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (!it->second.due || running.contains(it->first)) continue;
      if (next == failures.end() || *it->second.due < *next->second.due) next = it;
    }
    if (next == failures.end()) {
      changed.wait(lock);
      continue;
    }
    if (*next->second.due > now) {
      // A copy: the entry may go while this thread waits.
      const Clock::time_point due = *next->second.due;
      changed.wait_until(lock, due);
      continue;
    }
    const std::string path = next->first;
    const Failure failure = next->second;
    failures.erase(next);
    running[path] = {.tries = failure.tries, .since = now};
    statusChanged();
    lock.unlock();
    // Another version of the file is a new file, which the Watch() thread
    // takes; a file that is gone needs nothing more.
    if (IdentityOf(path) == failure.file) {
      run(path, failure.tries);
      lock.lock();
    } else {
      lock.lock();
      running.erase(path);
      statusChanged();
    }
  }
}

InboxStatus Watcher::Snapshot() {
  // Listed first, without the lock: an entry that arrives meanwhile shows
  // at the next look.
  const Result<std::vector<std::string>> listed = ListFiles(inbox);
  InboxStatus status;
  status.workers = std::max(1, settings.workers);
  std::vector<WaitingFile> later;  // waiting for something else than a worker
  std::set<std::string> known;
  {
    std::scoped_lock lock(candidatesMu, mu);
    const auto now = Clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    auto wall = [&](Clock::time_point t) {
      return wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now);
    };
    for (const Queued& q : queue) {
      status.waiting.push_back({BaseName(q.path), WaitReason::kQueued, wall(q.since)});
      known.insert(q.path);
    }
    for (const auto& [path, c] : candidates.ByPath()) {
      later.push_back({BaseName(path), c.wait, wall(c.since)});
      known.insert(path);
    }
    for (const auto& [path, r] : running) {
      status.analysing.push_back({BaseName(path), wall(r.since), r.tries});
      known.insert(path);
    }
    for (const auto& [path, f] : failures) {
      status.failed.push_back({BaseName(path), f.reason, f.tries,
                               f.due ? std::optional(wall(std::max(*f.due, now))) : std::nullopt});
      known.insert(path);
    }
    if (heldBackUntil > now) status.pausedUntil = wall(heldBackUntil);
  }
  if (listed) {
    for (const std::string& name : *listed) {
      if (name.starts_with('.')) continue;  // the service's temporary uploads, and hidden files
      const std::string path = JoinPath({inbox, name});
      if (!SupportedName(path)) {
        status.refused.push_back({name, RefusalOf(name)});
      } else if (!known.contains(path)) {
        later.push_back({name, WaitReason::kNextStart, std::nullopt});
      }
    }
  }
  std::sort(later.begin(), later.end(),
            [](const WaitingFile& a, const WaitingFile& b) { return a.name < b.name; });
  status.waiting.insert(status.waiting.end(), later.begin(), later.end());
  auto byName = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(status.analysing.begin(), status.analysing.end(), byName);
  std::sort(status.failed.begin(), status.failed.end(), byName);
  return status;
}

Result<std::vector<std::string>> Watcher::RetryNow(std::string_view name) {
  if (!name.empty()) {
    if (Status valid = CheckEntryName(name); !valid) return tessaly::unexpected(valid.error());
  }
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    for (auto& [path, f] : failures) {
      if (!name.empty() && BaseName(path) != name) continue;
      f.due = now;
      names.push_back(BaseName(path));
    }
  }
  if (names.empty() && !name.empty()) {
    return tessaly::unexpected(
        Error("no failed file " + std::string(name) + " in the inbox", ENOENT));
  }
  std::sort(names.begin(), names.end());
  changed.notify_all();
  if (!names.empty()) statusChanged();
  return names;
}

Result<processor::InboxTrashEntry> Watcher::Remove(std::string_view name) {
  if (Status valid = CheckEntryName(name); !valid) return tessaly::unexpected(valid.error());
  const std::string path = JoinPath({inbox, std::string(name)});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return tessaly::unexpected(PosixError("remove", path, errno));
  if (S_ISDIR(st.st_mode)) return tessaly::unexpected(PosixError("remove", path, EISDIR));
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes, never what it names; and only a link that stays
    // in the inbox.
    const std::optional<std::string> target = RealPath(path);
    if (!target || DirName(*target) != RealPath(inbox)) {
      return tessaly::unexpected(
          Error("remove " + path + ": the link points outside the inbox", EXDEV));
    }
  }
  std::lock_guard lock(mu);
  if (SupportedName(path)) {
    auto failed = failures.find(path);
    if (failed == failures.end()) {
      return tessaly::unexpected(
          Error("remove " + path + ": neither refused nor failed, it is on its way", EBUSY));
    }
    // Only the version that failed: a newer one is a new file.
    if (IdentityOf(path) != failed->second.file) {
      return tessaly::unexpected(Error("remove " + path + ": changed since it failed", EBUSY));
    }
  }
  auto trashed = proc->TrashInboxFile(path);
  if (!trashed) return trashed;
  failures.erase(path);
  Log("Moved from the inbox to the trash: " + EscapeControl(path) + " (" + trashed->id + ")");
  statusChanged();
  return trashed;
}

void Watcher::statusChanged() const {
  if (settings.onStatusChange) settings.onStatusChange();
}

bool Watcher::stopped() {
  std::lock_guard lock(mu);
  return stop;
}

}  // namespace tessaly::watcher
