// Documents waiting to be analysed again, as a bulk change asks: taken one
// after another by a thread of the queue's own, never within the request
// that queued them. What waits, what runs and what failed is there to be
// shown (GET /status), and each change of it is told.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace tessaly::processor {

struct ReanalysisState {
  std::vector<std::string> queued;  // in the order they will run
  std::optional<std::string> running;
  struct Failed {
    std::string id, reason;
  };
  std::vector<Failed> failed;  // the most recent last; a later success of the ID clears it
};

// Every member may be called from several threads at once. `analyse` and
// `told` run on the queue's thread.
class ReanalysisQueue {
 public:
  // `analyse` analyses one document again; `told` is called after each
  // change of the state (queued, started, finished).
  ReanalysisQueue(std::function<Status(const std::string& id)> analyse, std::function<void()> told);
  // Lets the running analysis finish, drops what still waits, and ends the
  // thread.
  ~ReanalysisQueue();
  ReanalysisQueue(const ReanalysisQueue&) = delete;
  ReanalysisQueue& operator=(const ReanalysisQueue&) = delete;

  // Queues those of `ids` that neither wait nor run already; gives how many
  // that was.
  size_t Add(const std::vector<std::string>& ids);

  ReanalysisState State() const;

 private:
  void loop();

  // Set once at construction.
  const std::function<Status(const std::string&)> analyse;
  const std::function<void()> told;

  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> queued;               // guarded by mu
  std::optional<std::string> running;           // guarded by mu
  std::vector<ReanalysisState::Failed> failed;  // guarded by mu
  bool stopping = false;                        // guarded by mu
  std::thread worker;                           // started last
};

}  // namespace tessaly::processor
