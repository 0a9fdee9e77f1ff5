#include "watcher/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"

namespace tessaly::watcher {
namespace {

bool SupportedName(const std::string& path) { return !processor::MediaTypeOf(path).empty(); }

// What decides whether a file is still being written.
struct Shape {
  bool exists = false;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const Shape& other) const {
    return exists == other.exists && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

Shape ShapeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {.exists = true, .size = st.st_size, .mtime = st.st_mtim};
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

Result<std::unique_ptr<Watcher>> New(processor::Processor* proc) {
  return New(proc, JoinPath({HomeDir(), "documents", "inbox"}));
}

Result<std::unique_ptr<Watcher>> New(processor::Processor* proc, std::string inbox) {
  (void)MakeDirs(inbox, 0755);  // a missing inbox shows in the registration
  auto notifier = Notifier::New();
  if (!notifier) return std::unexpected(std::move(notifier.error()));
  if (auto added = (*notifier)->Add(inbox); !added) return std::unexpected(added.error());
  return std::unique_ptr<Watcher>(new Watcher(proc, std::move(*notifier), std::move(inbox)));
}

Watcher::Watcher(processor::Processor* processor, std::unique_ptr<Notifier> changes,
                 std::string dir)
    : proc(processor), notifier(std::move(changes)), inbox(std::move(dir)) {}

void Watcher::Watch() {
  processExisting();
  for (;;) {
    if (stopped()) return;
    Notification next = notifier->Next();
    if (std::holds_alternative<Ended>(next)) return;
    if (auto* error = std::get_if<Error>(&next)) {
      Log("Watcher error: " + error->text());
      continue;
    }
    const Event& event = std::get<Event>(next);
    // Only new names matter, and only supported ones are worth the wait.
    if (!event.created || !SupportedName(event.path)) continue;
    if (!sleepFor(kSettlePause) || !waitUntilStill(event.path)) return;
    processFile(event.path);
  }
}

void Watcher::Stop() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  stopSignal.notify_all();
  notifier->Close();
}

void Watcher::processExisting() {
  auto names = ListFiles(inbox);
  if (!names) {
    Log("Failed to read inbox: " + names.error().text());
    return;
  }
  for (const std::string& name : *names) {
    if (stopped()) return;
    processFile(JoinPath({inbox, name}));
  }
}

void Watcher::processFile(const std::string& path) {
  if (!SupportedName(path)) return;
  if (auto processed = proc->ProcessFile(path); !processed) {
    Log("Failed to process " + path + ": " + processed.error().text());
  }
}

bool Watcher::waitUntilStill(const std::string& path) {
  Shape before = ShapeOf(path);
  // A file that is gone goes on to the pipeline, which reports it.
  while (before.exists) {
    if (!sleepFor(kStableInterval)) return false;
    Shape now = ShapeOf(path);
    if (now == before) break;
    before = now;
  }
  return true;
}

bool Watcher::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stopSignal.wait_for(lock, d, [this] { return stop; });
}

bool Watcher::stopped() {
  std::lock_guard lock(mu);
  return stop;
}

}  // namespace tessaly::watcher
