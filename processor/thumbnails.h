// The documents' thumbnails: the first page of each as a small WebP picture
// (render/thumbnail.h), the file <folder>/<ID>.webp, where the Processor's
// folder is <data root>/cache/thumbs. They are a cache, not part of the
// archive: a missing one is made again, whether the folder was deleted while
// the service ran or before it started.
//
// They are made on one thread of its own at a low priority (the batch
// policy at nice 19, the lowest best-effort I/O priority), one at a time, so
// that its memory stays that of one page: the ones asked for by Ask first
// (the page's list), then those that Make queued (new documents), then the
// ones of Start (the archive at start). A thumbnail that cannot be made (a damaged file) is
// logged and not tried again until Forget or the next start.
//
// Searches come first: a thumbnail the page has not asked for waits while
// scans run on the pool (processor/scan_pool.h) and until none has run for
// a short while (NextThumbnailAt), so that drawing pages does not slow the
// answers that scan the catalogue. Not for ever: however many scans come,
// the maker makes one at least every so often (ThumbnailPause::longest).
// One the page asks for is wanted now and never waits for scans.
//
// Safe for use from several threads at once. The thread starts with Start
// and is stopped and waited for by the destructor, which waits at most for
// the one thumbnail under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "processor/scan_pool.h"

namespace tessaly::processor {

// How the maker gives way to the scans on `pool` (ScanPool::Shared() when
// none): it waits until no scan has run for `quiet`, which spans the pauses
// between one person's searches as they type, but never longer than
// `longest` after the end of its last thumbnail, so that under searches
// without end it still makes one a second (some 25 ms of one core's time).
struct ThumbnailPause {
  ScanPool* pool = nullptr;
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds longest{1000};
};

// When the maker, which finished its last thumbnail at `lastMade` (or began
// then), may begin the next one that nobody waits for, given what the scans
// do `now`: at once when the moment returned is not after `now`. While a
// scan runs, that is `now` + quiet (the earliest it could be, to look
// again then), or the end of the longest pause if that comes first. The
// maker waits on its condition variable until that moment (or Ask, Make or
// the destructor wakes it) and decides again.
std::chrono::steady_clock::time_point NextThumbnailAt(
    const ScanPool::Activity& scans, std::chrono::steady_clock::time_point lastMade,
    const ThumbnailPause& pause, std::chrono::steady_clock::time_point now);

class Thumbnails {
 public:
  // The file whose first page is the thumbnail of the document `id` (its
  // stored copy), or nothing when the archive holds no such document now.
  using SourceOf = std::function<std::optional<std::string>(std::string_view id)>;

  Thumbnails(std::string folder, SourceOf source, ThumbnailPause pause = {});
  ~Thumbnails();
  Thumbnails(const Thumbnails&) = delete;
  Thumbnails& operator=(const Thumbnails&) = delete;

  // Starts the thread, which makes the thumbnails that documents `ids` lack,
  // after those asked for or queued meanwhile. Called once; until then Make
  // and Ask only queue.
  void Start(std::vector<std::string> ids);

  // Queues the thumbnail of `id` when it has none.
  void Make(std::string_view id);

  // For a document whose thumbnail file is missing: queues it ahead of every
  // other (kPending), unless it could not be made (kNone), or the thread was
  // never started (kNone).
  enum class Outlook { kPending, kNone };
  Outlook Ask(std::string_view id);

  // Removes the thumbnail of `id` and forgets that it could not be made.
  void Forget(std::string_view id);

  // Where the thumbnail of `id` lies, made or not.
  std::string PathOf(std::string_view id) const;

  // Waits until nothing is queued or being made (for tests and benchmarks);
  // only once started.
  void WaitIdle();

  // Waits until the maker next begins to give way to scans, or has nothing
  // left to make (for tests); only once started.
  void WaitGivingWay();

 private:
  enum class Outcome { kMade, kNotNeeded, kCannot };
  void run(std::vector<std::string> atStart);
  // Makes the thumbnail of `id` unless it has one or the document is gone.
  Outcome makeOne(const std::string& id);
  bool isIdle() const;  // nothing queued or being made; with mu held

  // Set once at construction.
  const std::string folder;
  const SourceOf source;
  const ThumbnailPause pause;
  ScanPool& pool;

  std::mutex mu;
  std::condition_variable wake;               // work queued or stopping
  std::condition_variable waiting;            // the queues ran empty, or the maker gives way
  std::deque<std::string> asked;              // guarded by mu: by Ask, the latest first
  std::deque<std::string> queue;              // guarded by mu: by Make, in turn
  std::set<std::string, std::less<>> queued;  // guarded by mu: the IDs in `asked` and `queue`
  std::set<std::string, std::less<>> failed;  // guarded by mu
  bool started = false;                       // guarded by mu
  bool working = false;                       // guarded by mu: a thumbnail is under way
  uint64_t timesGivenWay = 0;                 // guarded by mu
  bool atStartDone = true;                    // guarded by mu
  bool stopping = false;                      // guarded by mu
  std::thread thread;
};

}  // namespace tessaly::processor
