// The threads that serve connections, and the hand-over of a connection
// between the thread that waits for sockets to become readable and them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "api/connection.h"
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

// Connections served on threads, and parked between requests. A connection
// is handed over (Serve) once its first bytes have come; its thread serves
// it until every request it sent is answered, then parks it (waiting for
// bytes, watched by the caller's epoll instance, costing no thread); once it
// is readable again (Wake) it is handed over again. A connection handed over
// goes to a thread that waits for one, having finished one less than
// kIdleThreadTime ago, or else to a new thread. There is no limit on
// threads.
//
// Threads: every method may be called from any thread. One mutex, `mu`,
// guards every member below it; a connection is in exactly one of `parked`,
// `pending` (handed over, not yet taken) and `serving` (taken by a thread)
// until it is closed, so that Close reaches each one. Nothing of one
// thread's stack is seen by another.
class ConnectionThreads {
 public:
  // `serve` runs on a connection's thread with its descriptor and returns
  // whether the connection waits for its next request with nothing unread
  // (it is then parked), is done (it is then closed) or goes on as a feed
  // (it is then given to `feed`, which owns it from then on). `watch` arms
  // the caller's epoll instance for one readiness event of a connection
  // just parked; false when it cannot, which closes the connection.
  ConnectionThreads(std::function<Served(int fd)> serve, std::function<bool(int fd)> watch,
                    std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed);
  ~ConnectionThreads();  // Close()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `conn` on a waiting thread, or a new one. Fails, with the
  // connection closed, when no thread could be started ("cannot start a
  // connection thread: <reason>", which may pass). After Close the
  // connection is closed at once.
  Status Serve(FileDescriptor conn);

  // The parked connection `fd` is readable: serves it as Serve does.
  // Nothing for a descriptor that is not parked.
  Status Wake(int fd);

  // Shuts down every connection, waits until every thread has ended (a
  // `serve` that is running is waited for), then closes every connection
  // left.
  void Close();

 private:
  // Gives `fd` to a waiting thread, or starts one for it; under mu.
  Status handOver(int fd);
  // The body of a thread: serves `fd`, then each connection it takes, until
  // none comes within kIdleThreadTime or Close is called.
  void run(int fd);
  // Parks `fd` after its thread served it; false when it cannot be watched.
  bool parkServed(int fd);
  // The next connection handed over, listed in `serving`; none when none
  // came within kIdleThreadTime or Close was called.
  FileDescriptor next();

  // Set once at construction.
  const std::function<Served(int fd)> serve;
  const std::function<bool(int fd)> watch;
  const std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed;

  std::mutex mu;
  std::condition_variable handedOver;  // `pending` has grown, or Close was called
  std::condition_variable threadEnded;
  bool closed = false;              // guarded by mu
  std::unordered_set<int> parked;   // waiting for bytes; guarded by mu
  std::deque<int> pending;          // readable, not yet taken; guarded by mu
  std::unordered_set<int> serving;  // taken by a thread; guarded by mu
  int waiting = 0;                  // threads in next(); guarded by mu
  int threads = 0;                  // threads running; guarded by mu
};

}  // namespace tessaly::api
