// The file-system calls of a process as `strace -f -y` records them, and the
// order of flushes, renames and removals that a commit must keep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::testing {

// The strace command line that records what ReadTrace reads into `output`,
// ahead of the traced program and its arguments: the file-system calls below,
// and `moreCalls` (strace's names, comma-separated: "connect").
std::vector<std::string> StraceArgs(const std::string& output, std::string_view moreCalls = "");

// One finished system call.
struct TracedCall {
  int pid = 0;
  std::string name;                // "openat", "fsync", "rename", ...
  std::vector<std::string> paths;  // the paths it names: quoted arguments and fd<path> forms
  std::string flags;               // openat's flags, "O_WRONLY|O_CREAT|..."
  std::string arguments;           // as strace printed them
  bool ok = false;                 // it returned without an error
  size_t started = 0;              // its position in the trace: where it began
  size_t ended = 0;                //   and where it returned
};

// The calls of `trace` (strace's output, with calls cut by others joined
// again), in the order they began.
std::vector<TracedCall> ReadTrace(std::string_view trace);

// What a commit must keep, under the data root `baseDir`:
// - before a line is written to the journal (`<baseDir>/index/journal`),
//   and before the index (`<baseDir>/index/master.json`) is renamed into
//   place, every file written under store/ and records/ since it was last
//   flushed has been flushed, and the directory of each one created has been
//   flushed after it was created;
// - an input removed from inbox/ is removed only after a journal line was
//   flushed (or an index renamed into place), with the folder of a new
//   journal (or of the index) flushed, no journal line left unflushed and
//   the ledger flushed;
// - a change's mark (`<baseDir>/index/changes/<ID>.json`) is removed only
//   after the IDs written to the list of the ledger's pending rows
//   (`<baseDir>/index/ledger-pending`) are flushed, and that list only once
//   the ledger that holds them is flushed, with its folder.
// Returns one line per breach; empty when there is none.
std::vector<std::string> CommitOrderBreaches(const std::vector<TracedCall>& calls,
                                             const std::string& baseDir);

}  // namespace tessaly::testing
