// The threads that serve connections, and the hand-over of a connection
// from the thread that accepts it to one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "common/error.h"
#include "common/file.h"

namespace tessaly::api {

// How long a thread whose connection has closed waits for the next one
// before it ends.
inline constexpr std::chrono::seconds kIdleThreadTime(10);

// How long a waiting thread keeps looking for its next connection before it
// sleeps: connections that come in a stream are then taken without waking a
// thread each time.
inline constexpr std::chrono::microseconds kBusyPollTime(100);

// Serves each connection handed over on a thread of its own: one that waits
// for its next connection, having finished one less than kIdleThreadTime
// ago, or else a new thread. There is no limit on threads.
//
// Threads: Serve and Close may be called from any thread. One mutex, `mu`,
// guards every member below it; a connection lives, in turn, in `pending`
// (handed over, not yet taken), then in `serving` (taken by a thread) until
// its thread closes it, so that Close reaches every connection in one of the
// two. Nothing of one thread's stack is seen by another.
class ConnectionThreads {
 public:
  // `serve` runs on a connection's thread with its descriptor, which is
  // closed once it returns.
  explicit ConnectionThreads(std::function<void(int fd)> serve);
  ~ConnectionThreads();  // Close()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `conn` on a waiting thread, or a new one. Fails, with the
  // connection closed, when no thread could be started ("cannot start a
  // connection thread: <reason>", which may pass). After Close the
  // connection is closed at once.
  Status Serve(FileDescriptor conn);

  // Shuts down every connection handed over, closes those not yet taken,
  // and waits until every thread has ended (a `serve` that is running is
  // waited for).
  void Close();

 private:
  // The body of a thread: serves `fd`, then each connection it takes, until
  // none comes within kIdleThreadTime or Close is called.
  void run(int fd);
  // The next connection handed over, listed in `serving`; none when none
  // came within kIdleThreadTime or Close was called.
  FileDescriptor next();

  const std::function<void(int fd)> serve;  // set once at construction

  std::mutex mu;
  std::condition_variable handedOver;  // `pending` has grown, or Close was called
  std::condition_variable threadEnded;
  bool closed = false;              // guarded by mu
  std::deque<int> pending;          // handed over, not yet taken; guarded by mu
  std::unordered_set<int> serving;  // taken and still open; guarded by mu
  int waiting = 0;                  // threads in next(); guarded by mu
  int threads = 0;                  // threads running; guarded by mu
};

}  // namespace tessaly::api
