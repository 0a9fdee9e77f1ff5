#include "watcher/notifier.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tessaly::watcher {
namespace {

constexpr uint32_t kKinds = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Changes after which the kernel reports nothing more for the directory.
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

constexpr char kOverflowText[] =
    "inotify event queue overflowed: changes were lost and will be seen at the next start";

// Room for many events at once; one read always takes whole events.
constexpr size_t kBufferSize = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::New() {
  FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return tessaly::unexpected(Error(ErrnoText(errno), errno));
  FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return tessaly::unexpected(Error(ErrnoText(errno), errno));
  return std::unique_ptr<Notifier>(new Notifier(std::move(inotify), std::move(wake)));
}

Notifier::Notifier(FileDescriptor inotifyFd, FileDescriptor wakeFd)
    : inotify(std::move(inotifyFd)), wake(std::move(wakeFd)), buffer(kBufferSize) {}

Status Notifier::Add(const std::string& path) {
  const int added = ::inotify_add_watch(inotify.get(), path.c_str(), kKinds);
  if (added < 0) return tessaly::unexpected(Error(ErrnoText(errno), errno));
  dir = path;
  wd = added;
  return {};
}

void Notifier::Close() {
  closed.store(true);
  const uint64_t one = 1;
  // Fails only when the counter is already near its limit: it is readable then.
  (void)!::write(wake.get(), &one, sizeof one);
}

Notification Notifier::Next() { return Next(std::chrono::milliseconds(-1)); }

Notification Notifier::Next(std::chrono::milliseconds timeout) {
  const int timeoutMs = timeout.count() < 0 ? -1
                        : timeout.count() > std::numeric_limits<int>::max()
                            ? std::numeric_limits<int>::max()
                            : static_cast<int>(timeout.count());
  for (;;) {
    if (ended || closed.load()) {
      ended = true;
      return Ended{};
    }
    if (pos == end) {
      auto filled = fill(timeoutMs);
      if (std::holds_alternative<Error>(filled)) return std::get<Error>(std::move(filled));
      if (std::holds_alternative<TimedOut>(filled)) return TimedOut{};
      if (std::holds_alternative<Ended>(filled)) {
        ended = true;
        return Ended{};
      }
      continue;
    }

    inotify_event header;
    std::memcpy(&header, buffer.data() + pos, sizeof header);
    const char* nameStart = buffer.data() + pos + sizeof header;
    pos += sizeof header + header.len;
    // The name is padded with NULs to an aligned length.
    const std::string name(nameStart, ::strnlen(nameStart, header.len));

    if (header.mask & IN_Q_OVERFLOW) return Error(kOverflowText);
    if (header.wd != wd) continue;  // left over from an earlier registration
    if (header.mask & kGone) {
      // A directory moved away is still watched under its new name; nothing
      // under the registered path is, so stop listening to it.
      if (header.mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify.get(), wd);
      ended = true;
      return Ended{};
    }
    // Changes to a registered path that is not a directory come without a name.
    return Event{.path = name.empty() ? dir : dir + "/" + name,
                 .created = (header.mask & (IN_CREATE | IN_MOVED_TO)) != 0,
                 .complete = (header.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0,
                 .removed = (header.mask & (IN_DELETE | IN_MOVED_FROM)) != 0};
  }
}

std::variant<std::monostate, Error, Ended, TimedOut> Notifier::fill(int timeoutMs) {
  for (;;) {
    const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
    if (n > 0) {
      pos = 0;
      end = static_cast<size_t>(n);
      return std::monostate{};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      // The descriptor is unusable: say why once, then end.
      const int err = n == 0 ? EIO : errno;
      ended = true;
      return Error("read inotify events: " + ErrnoText(err), err);
    }

    pollfd fds[2] = {{.fd = inotify.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ended = true;
      return Error("poll inotify: " + ErrnoText(err), err);
    }
    if (ready == 0) return TimedOut{};
    if (fds[1].revents != 0) return Ended{};
  }
}

}  // namespace tessaly::watcher
