#include "watcher/writers.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "common/file.h"

namespace tessaly::watcher {

// The lease is a probe, let go as soon as it is granted: a lease that is held
// makes a writer's open wait until it is let go (up to the kernel's lease
// break time), and the kernel signals the holder to let go, which by default
// (SIGIO) ends the process. A writer can still open the file in the instant
// the lease is held, so the break is announced with SIGURG instead: its
// default action is to ignore it, and the service handles SIGURG nowhere
// (it uses no out-of-band socket data). The writer's open then waits only
// until the lease is let go a moment later.
//
// For a file of another owner the lease is refused (EACCES). The open files
// of other processes could be looked for under /proc/<pid>/fd, but a file of
// another owner is written by a process of that owner, whose descriptors this
// user cannot read: the search would answer "none" exactly where it matters.
// Such a file is left to the watcher's rule of stillness.
Writers OpenWriters(const std::string& path) {
  // O_NONBLOCK: a write lease that another process holds fails the open
  // (EWOULDBLOCK) instead of waiting for it to be broken; that holder means
  // to write.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return errno == EWOULDBLOCK ? Writers::kSome : Writers::kUnknown;
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return Writers::kUnknown;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN ? Writers::kSome : Writers::kUnknown;
  }
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);  // closing lets it go too
  return Writers::kNone;
}

}  // namespace tessaly::watcher
