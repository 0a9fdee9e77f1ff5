// The check of the archive's stored copies against their hashes. A pass
// takes the catalogued documents in ID order: it reads each one's stored
// copy, hashes it and compares the hash with the document's, and looks for
// its record; at its end it looks for stored copies and records that no
// document names. What it finds is reported (Snapshot), logged, and kept with
// its place in <data root>/index/scrub.json, so that a pass goes on where it
// left off after a restart. Nothing is changed or deleted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "processor/catalogue.h"

namespace tessaly::processor {

// How fast reading may go: told of each piece read, says how long to wait
// before the next, so that the bytes read never run ahead of the rate. Time
// spent waiting for other reasons is not saved up for later bursts. One
// thread at a time.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // 0 bytes a second: no waits at all.
  explicit Pacer(uint64_t bytesPerSecond) : rate(bytesPerSecond) {}

  // Having read `bytes` more by `now`, how long to wait before reading on.
  std::chrono::nanoseconds Read(uint64_t bytes, Clock::time_point now);

 private:
  const uint64_t rate;
  std::optional<Clock::time_point> next;  // when reading may go on
};

struct ScrubSettings {
  // A full pass once every this many days; 0: never, and no thread starts.
  int days = 0;
  // At most this many bytes read a second; 0: as fast as the disk allows.
  uint64_t bytesPerSecond = 20'000'000;
  // How long after the start a pass under way goes on, or the first pass of
  // an archive with none finished begins.
  std::chrono::milliseconds startDelay = std::chrono::minutes(1);
  // The clock, and a wait that ends early when the scrub stops; tests give
  // their own. Empty: the steady clock, and a wait on the scrub's stop.
  std::function<Pacer::Clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// One thing a pass found wrong.
struct ScrubFinding {
  std::string id;
  // "mismatch" (the copy's hash is not the document's), "missing_copy",
  // "unreadable_copy", "missing_record", "unnamed_copy" (a stored copy no
  // document names) or "unnamed_record".
  std::string problem;
  std::string path;
  std::string detail;  // the hash found, or the error; may be empty
  Timestamp found;

  bool operator==(const ScrubFinding&) const = default;
};

// The finding as one JSON object, as GET /status and the scrub's state file
// both hold it: "id", "problem", "path", "detail" when there is one, "found".
void WriteScrubFinding(JsonWriter& out, const ScrubFinding& finding);

struct ScrubStatus {
  bool enabled = false;
  std::optional<Timestamp> lastPass;   // when the last full pass ended
  bool running = false;                // a pass is under way now
  size_t checked = 0;                  // documents checked by the pass under way
  size_t total = 0;                    // documents it has to check
  std::vector<ScrubFinding> findings;  // by ID, then problem
};

// Runs its passes on one thread of its own, from Start until Stop (or its
// destruction); Snapshot and RunPass may be called from any thread, and passes
// go one at a time. Holds `catalogue`, which must outlive it, by reference.
class Scrubber {
 public:
  Scrubber(std::string baseDir, const Catalogue& catalogue, ScrubSettings settings);
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  // Starts the thread when passes are on (days > 0): a pass under way goes
  // on, or one begins, startDelay after this call when no pass has ended
  // yet, else once `days` have passed since the last ended.
  void Start();
  // Ends the thread; a pass under way stops after the piece it is reading,
  // its place kept.
  void Stop();

  // Runs a pass to its end (going on from where one left off), unless Stop
  // comes first; gives the pass's findings.
  std::vector<ScrubFinding> RunPass();

  ScrubStatus Snapshot() const;

 private:
  void loop();
  // Waits `d`, or less when stopped; false once stopped.
  bool pause(std::chrono::nanoseconds d);
  bool stopping() const;
  Pacer::Clock::time_point now() const;
  void loadState();
  // Writes the state file; failures are logged. Requires passMu.
  void saveState();
  void found(ScrubFinding finding);  // requires passMu
  // The check of one document; false when the scrub stopped first.
  // Requires passMu.
  bool check(const Document& doc, Pacer& pacer);
  // The copies and records no document names, but those written since
  // shortly before `passStart` (nanoseconds since 1970).
  void lookForUnnamed(int64_t passStart);

  // Set once at construction.
  const std::string baseDir;
  const Catalogue& catalogue;
  const ScrubSettings settings;
  const std::string statePath;

  std::mutex passMu;  // held by the pass under way

  mutable std::mutex mu;
  std::condition_variable wake;
  bool stop = false;                   // guarded by mu
  bool running = false;                // guarded by mu
  std::optional<Timestamp> lastPass;   // guarded by mu
  std::optional<Timestamp> passBegan;  // the pass under way began; guarded by mu
  std::string position;                // the last ID checked; guarded by mu
  size_t checked = 0, total = 0;       // guarded by mu
  // The findings by ID, each ID's in the order found; guarded by mu.
  std::map<std::string, std::vector<ScrubFinding>> findings;

  std::jthread thread;
};

}  // namespace tessaly::processor
