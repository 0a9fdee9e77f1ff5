#include "watcher/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "watcher/completeness.h"
#include "watcher/writers.h"

namespace tessaly::watcher {
namespace {

using Clock = std::chrono::steady_clock;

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
  if (stream == nullptr) return std::unexpected(PosixError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return std::unexpected(PosixError("readdir", dir, err));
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

}  // namespace

Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox,
                                     Settings settings) {
  (void)MakeDirs(inbox, 0755);  // a missing inbox shows in the registration
  auto notifier = Notifier::New();
  if (!notifier) return std::unexpected(std::move(notifier.error()));
  if (auto added = (*notifier)->Add(inbox); !added) return std::unexpected(added.error());
  return std::unique_ptr<Watcher>(
      new Watcher(proc, std::move(*notifier), std::move(inbox), settings));
}

Watcher::Watcher(processor::Processor* processor, std::unique_ptr<Notifier> changes,
                 std::string dir, Settings chosen)
    : proc(processor), notifier(std::move(changes)), inbox(std::move(dir)), settings(chosen) {}

Watcher::~Watcher() {
  if (retrier.joinable()) retrier.join();
}

void Watcher::Watch() {
  retrier = std::thread([this] { retryLoop(); });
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
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;  // ends the retry thread too when the inbox went away
  }
  changed.notify_all();
  retrier.join();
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
    candidates[path] = {
        .complete = false, .since = now, .shape = ShapeOf(path), .order = arrivals++};
  }
}

void Watcher::onEvent(const Event& event) {
  if (!SupportedName(event.path)) return;
  const auto now = Clock::now();
  if (event.removed && !event.created) {
    candidates.erase(event.path);
    std::lock_guard lock(mu);
    retries.erase(event.path);
    if (retrying == event.path) retryReplaced = true;
    return;
  }
  auto found = candidates.find(event.path);
  if (event.created || event.complete) {
    bool isDir = false;
    const auto shape = ShapeOf(event.path, &isDir);
    if (alreadyTried(event.path, shape)) return;
    Candidate& c = candidates[event.path];
    if (found == candidates.end()) c.order = arrivals++;
    // Nothing writes a directory: it is as complete as it will get.
    c.complete = event.complete || isDir;
    c.looksIncomplete = false;
    c.since = now;
    c.shape = shape;
    // A new version replaces one that waits for another try.
    std::lock_guard lock(mu);
    retries.erase(event.path);
    if (retrying == event.path) retryReplaced = true;
    return;
  }
  // Written again: its writer is at work, and it waits the longer time until
  // it is closed again.
  if (found != candidates.end()) {
    found->second.complete = false;
    found->second.looksIncomplete = false;
    found->second.since = now;
    found->second.shape = ShapeOf(event.path);
  }
}

std::optional<Clock::time_point> Watcher::takeDue() {
  for (;;) {
    if (stopped()) return std::nullopt;
    // The earliest due candidate; arrival order breaks ties.
    const auto now = Clock::now();
    auto dueAt = [this](const Candidate& c) {
      if (c.looksIncomplete) return c.since + settings.incompleteWait;
      return c.since + (c.complete ? settings.settlePause : settings.openStillness);
    };
    auto best = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (best == candidates.end() || dueAt(it->second) < dueAt(best->second) ||
          (dueAt(it->second) == dueAt(best->second) && it->second.order < best->second.order)) {
        best = it;
      }
    }
    if (best == candidates.end()) return std::nullopt;
    if (dueAt(best->second) > now) return dueAt(best->second);

    const std::string path = best->first;
    Candidate& c = best->second;
    const auto shape = ShapeOf(path);
    if (!shape) {
      candidates.erase(best);  // gone before it was taken
      continue;
    }
    if (shape != c.shape) {
      // Changed without a word from the notifier: wait again from now.
      c.looksIncomplete = false;
      c.since = now;
      c.shape = shape;
      continue;
    }
    if (shape->size == 0) {
      // An empty file is one whose writer has not started: look again later.
      c.complete = false;
      c.since = now;
      continue;
    }
    absorbFailedUploads();
    if (alreadyTried(path, shape)) {
      candidates.erase(best);
      continue;
    }
    if (OpenWriters(path) == Writers::kSome) {
      // Its writer is not done, whether or not it writes now; its close
      // brings an event, and it is looked at again after the longer time.
      c.complete = false;
      c.looksIncomplete = false;
      c.since = now;
      continue;
    }
    // A tail that cannot be read is left to the pipeline to report.
    const Result<bool> whole = FileEndLooksWhole(path);
    if (whole && !*whole) {
      if (now - c.since < settings.incompleteWait) {
        c.looksIncomplete = true;  // waits for the rest, or for the incomplete wait to end
        continue;
      }
      Log("Warning: " + EscapeControl(path) +
          " looks incomplete (no end-of-file marker); archiving it anyway");
    }
    candidates.erase(best);
    processFile(path, 0);
  }
}

void Watcher::absorbFailedUploads() {
  for (processor::Processor::FailedUpload& failed : proc->TakeFailedUploads()) {
    if (!failed.mayPass) {
      leftForNextStart[failed.path] = failed.file;
      continue;
    }
    std::lock_guard lock(mu);
    retries[failed.path] = {
        .file = failed.file, .tries = 1, .due = Clock::now() + retryPause(1, failed.retryAfter)};
    changed.notify_all();
  }
}

std::chrono::milliseconds Watcher::retryPause(
    int tries, std::optional<std::chrono::seconds> retryAfter) const {
  auto pause = settings.firstRetryPause;
  for (int i = 1; i < tries && pause < settings.maxRetryPause; ++i) pause *= 2;
  pause =
      std::max(pause, std::chrono::milliseconds(retryAfter.value_or(std::chrono::seconds::zero())));
  return std::min(pause, settings.maxRetryPause);
}

bool Watcher::alreadyTried(const std::string& path, const std::optional<FileIdentity>& file) {
  auto left = leftForNextStart.find(path);
  if (left != leftForNextStart.end()) {
    if (file && left->second == *file) return true;
    leftForNextStart.erase(left);  // another version: a new file
  }
  std::lock_guard lock(mu);
  auto retry = retries.find(path);
  return retry != retries.end() && file && retry->second.file == *file;
}

void Watcher::processFile(const std::string& path, int tries) {
  if (!SupportedName(path)) return;
  if (auto processed = proc->ProcessFile(path); !processed) {
    Log("Failed to process " + EscapeControl(path) + ": " +
        EscapeControl(processed.error().text()));
    if (processed.error().mayPass()) scheduleRetry(path, tries + 1, processed.error());
  }
}

void Watcher::scheduleRetry(const std::string& path, int tries, const Error& failure) {
  const auto file = IdentityOf(path);
  if (!file) return;  // nothing left to try again
  const auto pause = retryPause(tries, failure.retryAfter());
  std::lock_guard lock(mu);
  if (retrying == path && retryReplaced) return;  // a new version is on its way
  retries[path] = {.file = *file, .tries = tries, .due = Clock::now() + pause};
  changed.notify_all();
}

void Watcher::retryLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stop) return;
    auto next = std::min_element(retries.begin(), retries.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    if (next == retries.end()) {
      changed.wait(lock);
      continue;
    }
    if (next->second.due > Clock::now()) {
      changed.wait_until(lock, next->second.due);
      continue;
    }
    const std::string path = next->first;
    const Retry retry = next->second;
    retries.erase(next);
    retrying = path;
    retryReplaced = false;
    lock.unlock();
    // Another version of the file is a new file, which the Watch() thread
    // takes; a file that is gone needs nothing more.
    if (IdentityOf(path) == retry.file) processFile(path, retry.tries);
    lock.lock();
    retrying.clear();
  }
}

bool Watcher::stopped() {
  std::lock_guard lock(mu);
  return stop;
}

}  // namespace tessaly::watcher
