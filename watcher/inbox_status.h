// What the watcher is doing with the files of the inbox at one moment: the
// value Watcher::Snapshot gives, for the service's status answer. Plain
// values, safe to copy and to hand to any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::watcher {

using WallTime = std::chrono::system_clock::time_point;

// Why a file in the inbox has not been analysed yet.
enum class WaitReason {
  kWritten,     // being written: written to lately, or held open for writing
  kStillness,   // closed, moved in or found at the start: waiting to hold still
  kIncomplete,  // its end does not look whole: waiting for the rest, or for the incomplete wait
  kEmpty,       // empty: waiting for content
  kQueued,      // ready, waiting for a free worker (or for a pause the analysis service asked for)
  kNextStart,   // not taken again before the next start (archived while the index could not be
                // saved, or a change the watcher missed)
};

struct WaitingFile {
  std::string name;  // directly in the inbox
  WaitReason reason = WaitReason::kStillness;
  std::optional<WallTime> since;  // when that wait began; nothing for kNextStart
};

struct AnalysingFile {
  std::string name;
  WallTime since;  // when this run began
  int tries = 0;   // earlier runs that failed
};

struct FailedFile {
  std::string name;
  std::string reason;  // the failure's text
  int tries = 0;       // failed runs so far
  // When it is tried again; nothing when only the next start does (the
  // failure will not pass by itself).
  std::optional<WallTime> nextTry;
};

// An entry of the inbox that is never analysed, for its type.
struct RefusedFile {
  std::string name;
  std::string reason;  // "unsupported file type: .txt"
};

struct InboxStatus {
  int workers = 1;                       // new files analysed at once
  std::vector<WaitingFile> waiting;      // queued first, in the order they will run; then by name
  std::vector<AnalysingFile> analysing;  // by name
  std::vector<FailedFile> failed;        // by name
  std::vector<RefusedFile> refused;      // by name
  // No analysis starts before this: the analysis service asked to hold back.
  std::optional<WallTime> pausedUntil;
};

}  // namespace tessaly::watcher
