#include "processor/thumbnails.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "render/page_image.h"
#include "render/thumbnail.h"

namespace tessaly::processor {
namespace {

// The calling thread yields the processor and the disk to the others: the
// batch policy at nice 19 and the lowest best-effort I/O priority, each of
// which applies to this thread alone on Linux. Not the idle policies: on a
// busy machine they would never make a thumbnail, and a thread that holds a
// lock others wait on must still run. What the system refuses is left.
void LowerThisThread() {
  sched_param param{};
  param.sched_priority = 0;
  ::sched_setscheduler(0, SCHED_BATCH, &param);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

// Writes `data` as the new file `path` in `dir`, whole or not at all: the
// file is written and flushed without a name (O_TMPFILE), then linked in, so
// that neither a reader nor a crash ever finds a part of it, nor a temporary
// file left over. Where the file system has no nameless files, through
// ReplaceFile's temporary file.
Status WriteWhole(const std::string& dir, const std::string& path, std::string_view data) {
  FileDescriptor fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR) return ReplaceFile(path, data, 0644);
    return tessaly::unexpected(PosixError("open", dir, errno));
  }
  if (Status written = WriteAll(fd.get(), data, path); !written) return written;
  if (::fsync(fd.get()) != 0) return tessaly::unexpected(PosixError("fsync", path, errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
      errno != EEXIST) {
    return tessaly::unexpected(PosixError("link", path, errno));
  }
  return {};
}

bool HasFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

std::chrono::steady_clock::time_point NextThumbnailAt(
    const ScanPool::Activity& scans, std::chrono::steady_clock::time_point lastMade,
    const ThumbnailPause& pause, std::chrono::steady_clock::time_point now) {
  const auto quietFrom = scans.scans > 0 ? now : scans.lastEnded;
  return std::min(quietFrom + pause.quiet, lastMade + pause.longest);
}

Thumbnails::Thumbnails(std::string folderPath, SourceOf sourceOf, ThumbnailPause pauseSettings)
    : folder(std::move(folderPath)),
      source(std::move(sourceOf)),
      pause(pauseSettings),
      pool(pauseSettings.pool ? *pauseSettings.pool : ScanPool::Shared()) {}

Thumbnails::~Thumbnails() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

void Thumbnails::Start(std::vector<std::string> ids) {
  std::lock_guard lock(mu);
  if (started) return;
  started = true;
  atStartDone = ids.empty();
  thread = std::thread([this, ids = std::move(ids)]() mutable { run(std::move(ids)); });
}

void Thumbnails::Make(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (queued.contains(id) || failed.contains(id)) return;
    queued.emplace(id);
    queue.emplace_back(id);
  }
  wake.notify_one();
}

Thumbnails::Outlook Thumbnails::Ask(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (!started || failed.contains(id)) return Outlook::kNone;
    // Already queued: moved to the front, as the page waits for it.
    if (queued.contains(id)) {
      if (const auto at = std::find(asked.begin(), asked.end(), id); at != asked.end()) {
        std::rotate(asked.begin(), at, at + 1);
        return Outlook::kPending;
      }
      queue.erase(std::find(queue.begin(), queue.end(), id));
    } else {
      queued.emplace(id);
    }
    asked.emplace_front(id);
  }
  wake.notify_one();
  return Outlook::kPending;
}

void Thumbnails::Forget(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (const auto at = failed.find(id); at != failed.end()) failed.erase(at);
  }
  ::unlink(PathOf(id).c_str());
}

std::string Thumbnails::PathOf(std::string_view id) const {
  return JoinPath({folder, std::string(id) + ".webp"});
}

bool Thumbnails::isIdle() const {
  return asked.empty() && queue.empty() && !working && atStartDone;
}

void Thumbnails::WaitIdle() {
  std::unique_lock lock(mu);
  waiting.wait(lock, [this] { return stopping || isIdle(); });
}

void Thumbnails::WaitGivingWay() {
  std::unique_lock lock(mu);
  const uint64_t before = timesGivenWay;
  waiting.wait(lock, [&] { return stopping || timesGivenWay > before || isIdle(); });
}

void Thumbnails::run(std::vector<std::string> atStart) {
  // libvips starts once for the process, under a lock that others wait on:
  // not at the lowest priority.
  if (Status vips = render::Start(); !vips) Log(vips.error().text());
  LowerThisThread();
  size_t next = 0;  // the next of atStart
  auto lastMade = std::chrono::steady_clock::now();
  for (;;) {
    // Those of atStart made meanwhile (asked for, or kept from before) are
    // passed over without giving way to scans for them.
    while (next < atStart.size() && HasFile(PathOf(atStart[next]))) ++next;
    std::string id;
    {
      std::unique_lock lock(mu);
      working = false;
      const auto unasked = [&] { return !queue.empty() || next < atStart.size(); };
      if (asked.empty() && !unasked()) {
        atStartDone = true;
        waiting.notify_all();
      }
      wake.wait(lock, [&] { return stopping || !asked.empty() || unasked(); });
      if (stopping) return;
      if (asked.empty()) {
        const auto now = std::chrono::steady_clock::now();
        const auto at = NextThumbnailAt(pool.activity(), lastMade, pause, now);
        if (at > now) {
          // Woken early by Ask, Make or the destructor, it decides again.
          ++timesGivenWay;
          waiting.notify_all();
          wake.wait_until(lock, at);
          continue;
        }
      }
      if (!asked.empty()) {
        id = std::move(asked.front());
        asked.pop_front();
        queued.erase(id);
      } else if (!queue.empty()) {
        id = std::move(queue.front());
        queue.pop_front();
        queued.erase(id);
      } else {
        id = std::move(atStart[next++]);
        if (failed.contains(id)) continue;
      }
      working = true;
    }
    const Outcome outcome = makeOne(id);
    if (outcome == Outcome::kNotNeeded) continue;
    lastMade = std::chrono::steady_clock::now();
    if (outcome == Outcome::kCannot) {
      std::lock_guard lock(mu);
      failed.insert(std::move(id));
    }
  }
}

Thumbnails::Outcome Thumbnails::makeOne(const std::string& id) {
  const std::string path = PathOf(id);
  if (HasFile(path)) return Outcome::kNotNeeded;
  const std::optional<std::string> from = source(id);
  if (!from) return Outcome::kNotNeeded;  // no longer in the archive
  Result<std::string> picture = render::PagePicture(*from, 0, render::kThumbnailSize);
  if (!picture) {
    Log("Cannot make the thumbnail of " + id + ": " + picture.error().text());
    return Outcome::kCannot;
  }
  // A thumbnail that could not be written is made again when next asked for.
  Status written = MakeDirs(folder);
  if (written) written = WriteWhole(folder, path, *picture);
  if (!written) Log("Cannot write the thumbnail of " + id + ": " + written.error().text());
  return Outcome::kMade;
}

}  // namespace tessaly::processor
