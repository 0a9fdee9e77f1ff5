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
// Safe for use from several threads at once. The thread starts with Start
// and is stopped and waited for by the destructor, which waits at most for
// the one thumbnail under way.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaly::processor {

class Thumbnails {
 public:
  // The file whose first page is the thumbnail of the document `id` (its
  // stored copy), or nothing when the archive holds no such document now.
  using SourceOf = std::function<std::optional<std::string>(std::string_view id)>;

  Thumbnails(std::string folder, SourceOf source);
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

 private:
  void run(std::vector<std::string> atStart);
  // Makes the thumbnail of `id` unless it has one or the document is gone;
  // false when the document's file cannot be pictured.
  bool makeOne(const std::string& id);

  // Set once at construction.
  const std::string folder;
  const SourceOf source;

  std::mutex mu;
  std::condition_variable wake;   // work queued or stopping
  std::condition_variable idle;   // the queues ran empty
  std::deque<std::string> queue;  // guarded by mu: asked ones at the front, made ones at the back
  std::set<std::string, std::less<>> queued;  // guarded by mu: the IDs in `queue`
  std::set<std::string, std::less<>> failed;  // guarded by mu
  bool started = false;                       // guarded by mu
  bool working = false;                       // guarded by mu: a thumbnail is under way
  bool atStartDone = true;                    // guarded by mu
  bool stopping = false;                      // guarded by mu
  std::thread thread;
};

}  // namespace tessaly::processor
