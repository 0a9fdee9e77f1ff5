// The threads that serve connections, and the hand-over of a connection
// between the thread that waits for sockets to become readable and them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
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

// How many connection threads there are at most: one a core, and at least 8,
// so that a few requests whose handlers wait long (an upload being analysed)
// leave threads for the others. Few threads keep few allocator arenas, each
// of which holds on to memory freed in it.
int DefaultConnectionThreads();

// Connections served on a bounded pool of threads, and parked between
// requests. A connection is handed over (Serve) once its first bytes have
// come; a thread serves it (Connection::Serve) until every request it sent
// is answered or the next head has come only in part, then parks it
// (waiting for bytes, watched by the caller's epoll instance, costing no
// thread); once it is readable again (Wake) it is handed over again. A
// connection handed over goes to a thread that waits for one, having
// finished one less than kIdleThreadTime ago, or else to a new thread while
// there are fewer than the limit, or else waits until a thread is free;
// meanwhile every thread gives its connection up after its next answer, so
// that a busy connection does not keep a thread from the others.
//
// Threads: every method may be called from any thread. One mutex, `mu`,
// guards every member below it; a connection is in exactly one of `parked`,
// `pending` (handed over, not yet taken) and `serving` (taken by a thread)
// until it is closed, so that Close reaches each one; the first two own it,
// its thread owns it while it is served. Nothing of one thread's stack is
// seen by another.
class ConnectionThreads {
 public:
  // `serve` runs on a connection's thread, told whether other connections
  // wait for a thread, and returns whether the connection waits for bytes
  // (it is then parked), has a request to serve after the others (it then
  // waits behind them), is done (it is then closed) or goes on as a feed
  // (its socket is then given to `feed`, which owns it from then on). `watch` arms the caller's
  // epoll instance for one readiness event of a connection just parked; false when it cannot, which
  // closes the connection. At most `maxThreads` threads run at once.
  using ServeOne = std::function<Served(Connection&, const std::function<bool()>& othersWaiting)>;
  ConnectionThreads(ServeOne serve, std::function<bool(int fd)> watch,
                    std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed,
                    int maxThreads = DefaultConnectionThreads());
  ~ConnectionThreads();  // Close()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves `conn` on a waiting thread, a new one, or the next that is free.
  // Fails, with the connection closed, when no thread could be started and
  // none runs ("cannot start a connection thread: <reason>", which may
  // pass). After Close the connection is closed at once.
  Status Serve(FileDescriptor conn);

  // The parked connection `fd` is readable: serves it as Serve does.
  // Nothing for a descriptor that is not parked.
  Status Wake(int fd);

  // Shuts down every connection, waits until every thread has ended (a
  // `serve` that is running is waited for), then closes every connection
  // left.
  void Close();

 private:
  // Gives `conn` to a waiting thread, or starts one for it, or queues it
  // for the next thread that is free; under mu.
  Status handOver(std::unique_ptr<Connection> conn);
  // The body of a thread: serves `conn`, then each connection it takes,
  // until none comes within kIdleThreadTime or Close is called.
  void run(std::unique_ptr<Connection> conn);
  // Parks `conn` after its thread served it; it comes back when it cannot
  // be watched, and is then to be closed.
  std::unique_ptr<Connection> parkServed(std::unique_ptr<Connection> conn);
  // The next connection handed over, listed in `serving`; none when none
  // came within kIdleThreadTime or Close was called.
  std::unique_ptr<Connection> next();
  // Sets `othersWait` from `pending` and `waiting`; under mu.
  void notePending();

  // Set once at construction.
  const ServeOne serve;
  const std::function<bool(int fd)> watch;
  const std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed;
  const int maxThreads;

  std::mutex mu;
  std::condition_variable handedOver;  // `pending` has grown, or Close was called
  std::condition_variable threadEnded;
  bool closed = false;                                          // guarded by mu
  std::unordered_map<int, std::unique_ptr<Connection>> parked;  // by socket; guarded by mu
  std::deque<std::unique_ptr<Connection>> pending;              // guarded by mu
  std::unordered_set<int> serving;  // sockets taken by a thread; guarded by mu
  int waiting = 0;                  // threads in next(); guarded by mu
  int threads = 0;                  // threads running; guarded by mu
  // Whether `pending` holds more than the waiting threads will take: read
  // by the threads serving without mu, set under it.
  std::atomic<bool> othersWait = false;
};

}  // namespace tessaly::api
