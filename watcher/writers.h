// Whether some process holds a file open for writing, as the kernel tells it
// through a read lease (fcntl F_SETLEASE). Safe to use from any thread.
#pragma once

#include <string>

namespace tessaly::watcher {

enum class Writers {
  kNone,     // no process has the file open for writing
  kSome,     // some process has it open for writing, this one included
  kUnknown,  // the kernel cannot tell
};

// Whether the file at `path` (following symbolic links) is open for writing.
// A read lease is granted only on a regular file of the service's own user
// (or with CAP_LEASE) on a file system that has leases: a file of another
// owner, a directory, a file that cannot be opened and one on a file system
// without leases answer kUnknown.
Writers OpenWriters(const std::string& path);

}  // namespace tessaly::watcher
