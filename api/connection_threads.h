// The threads that serve connections, and the epoll instance in which they
// wait for connections to have bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/connection.h"
#include "common/error.h"
#include "common/file.h"

namespace tessaly::api {

// How long a thread that has had nothing to serve waits before it ends.
inline constexpr std::chrono::seconds kIdleThreadTime(10);

// How many connection threads there are at most: one a core, and at least 8,
// so that a few requests whose handlers wait long (an upload being analysed)
// leave threads for the others. Few threads keep few allocator arenas, each
// of which holds on to memory freed in it.
int DefaultConnectionThreads();

// Connections served on a bounded pool of threads. The listening sockets
// (Listen) and every connection that waits for bytes (one whose requests are
// all answered, or whose head has come in part) wait in one epoll instance,
// costing no thread; the threads that have nothing to serve wait in that
// instance too, and the one that is woken serves the connection itself
// (Connection::Serve), with no hand-over to another thread: for a listening
// socket, it accepts one connection and serves that. A thread that takes
// the last waiting place starts another while there are fewer than the
// limit, so that one thread always waits if the limit allows; a thread that
// has had nothing to serve for kIdleThreadTime ends, but for the last one.
//
// Fairness: while no thread waits and no more may start, every thread gives
// its connection up after its next answer: it waits in the instance again,
// behind those that became readable first, or, when its next request has
// already been read, in a queue that takes turns with the instance.
//
// Threads: every method may be called from any thread. `mu` guards the
// members below it: which connections are open (the map owns them), the
// queue, the number of threads and `closed`. A connection is used by at most
// one thread at a time: the one woken for it, which owns it until it waits
// again or is closed.
class ConnectionThreads {
 public:
  // `serve` runs on a connection's thread, told whether other connections
  // may wait for a thread, and returns whether the connection waits for
  // bytes (it then waits in the instance), has a request to serve after the
  // others (it then waits in the queue), is done (it is then closed) or goes
  // on as a feed (its socket is then given to `feed`, which owns it from
  // then on). At most `maxThreads` threads run at once.
  //
  // `accept` takes one connection from the listening socket of that index
  // (Listen): its socket, an invalid one when none waits, or the failure,
  // which goes to `failed`; that socket is then not watched until Rearm.
  using ServeOne = std::function<Served(Connection&, const std::function<bool()>& othersWaiting)>;
  using AcceptOne = std::function<Result<FileDescriptor>(size_t index)>;
  using AcceptFailed = std::function<void(size_t index, Error)>;
  ConnectionThreads(ServeOne serve, std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed,
                    int maxThreads = DefaultConnectionThreads(), AcceptOne accept = nullptr,
                    AcceptFailed failed = nullptr);
  ~ConnectionThreads();  // Close()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Takes `conn`, which is served whenever bytes of it have come. Fails,
  // with the connection closed, when it cannot be watched ("epoll: <reason>")
  // or when no thread could be started and none runs ("cannot start a
  // connection thread: <reason>"); both may pass. After Close the connection
  // is closed at once.
  Status Add(FileDescriptor conn);

  // Watches the listening socket `fd`, of index `index` (below
  // kMaxListening), from which the threads then accept: the one woken for it
  // takes one connection and serves it. Called before the threads may
  // accept, each index once. Fails as "epoll: <reason>".
  Status Listen(size_t index, int fd);
  static constexpr size_t kMaxListening = 8;

  // Watches the listening socket `index` again after its failure went to
  // `failed`; false when it cannot be.
  bool Rearm(size_t index);

  // Shuts down every connection, waits until every thread has ended (a
  // `serve` that is running is waited for), then closes every connection.
  void Close();

 private:
  // The body of a thread: serves the connections it takes until it is to
  // end.
  void run();
  // The next connection for this thread: from the queue when it is the
  // queue's turn, else the first readable one, waiting for one up to
  // kIdleThreadTime. Nothing when the thread is to end, which is then no
  // longer counted: Close was called, or it waited in vain and another
  // thread, or no connection, is left.
  // The connection is given as its key: a listening socket's (to accept
  // from) or a connection's; 0 for nothing.
  uint64_t next(bool& queueFirst);
  // Ends this thread's count; 0.
  uint64_t leave();
  // The key of the first connection in the queue, or 0.
  uint64_t takeQueued();
  // Accepts one connection from the listening socket `index` and rearms
  // it, or hands its failure to `failed`; the connection, or nothing.
  Connection* acceptFrom(size_t index);
  // Where `conn` goes after its thread served it.
  void settle(Connection* conn, Served served);
  // Arms the instance for one readiness event of `conn`.
  bool watch(Connection* conn, int op);
  // Closes `conn` and forgets it.
  void close(Connection* conn);
  // Starts a thread when none waits and the limit allows. Fails as Add says
  // when none could be started and none runs.
  Status ensureWaiter();

  // Set once at construction.
  const ServeOne serve;
  const std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feed;
  const AcceptOne accept;
  const AcceptFailed failed;
  const int maxThreads;
  // The listening sockets, by index: each set by Listen before it is
  // watched, and read only by threads woken for it.
  std::array<int, kMaxListening> listening{};
  // Every connection that waits for bytes, one-shot, keyed by its
  // Connection, and `poke`.
  const FileDescriptor readiness;
  const FileDescriptor poke;  // an eventfd, readable from Close on, never read

  std::atomic<int> idle = 0;            // threads waiting for a connection
  std::atomic<int> running = 0;         // threads; a copy of `threads` to read without mu
  std::atomic<bool> anyQueued = false;  // whether `queued` is not empty

  std::mutex mu;
  std::condition_variable threadEnded;
  bool closed = false;                                        // guarded by mu
  std::unordered_map<int, std::unique_ptr<Connection>> open;  // by socket; guarded by mu
  std::deque<Connection*> queued;                             // guarded by mu
  int threads = 0;                                            // guarded by mu
};

}  // namespace tessaly::api
