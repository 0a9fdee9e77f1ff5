// The TCP side of the server: listening, accepting, and handing each
// connection to a thread whenever bytes of it have come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/connection_threads.h"
#include "api/feeds.h"
#include "api/router.h"
#include "common/error.h"
#include "common/file.h"
#include "config.h"

namespace tessaly::api {

// The pause before accepting again after the `failures`-th failure in a row
// that may pass (from 1): 5 ms, doubling each time, at most 1 s.
std::chrono::milliseconds AcceptRetryDelay(int failures);

// A duration written with its unit, shortest form: "5ms", "640ms", "1s",
// "1.5s".
std::string FormatDuration(std::chrono::milliseconds d);

// Serves `handler` over HTTP (Connection::Serve) to every connection
// accepted. The sockets are its own, opened, bound and closed here. The
// listening sockets are watched by ConnectionThreads, a bounded pool whose
// threads wait in one epoll instance for them and for every connection that
// waits for bytes (those whose requests are all answered or whose head has
// come in part), without a thread each: the thread woken for a listening
// socket accepts one connection and serves it. Serve's thread only handles
// accept failures. A connection whose answer is a feed (the event stream)
// goes on in Feeds, which wait for all of them on one thread. There is no
// limit on connections and no time-out.
//
// Threads: Listen, Serve and Close may be called from different threads;
// Close may be called at any time. `mu` guards the sockets bound and the
// state of Serve; the connection threads have their own lock.
class Listener {
 public:
  // How many addresses one listener may bind.
  static constexpr size_t kMaxAddresses = ConnectionThreads::kMaxListening;

  explicit Listener(Handler handler);
  ~Listener();  // Close()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `address` (an empty host is every interface, IPv6
  // and IPv4; a name is looked up and its first address taken). Fails as
  // "listen tcp :9900: bind: address already in use", with the errno. May be
  // called again for further addresses before Serve; Serve accepts on all of
  // them.
  Status Listen(const ListenAddress& address);

  // The port of the first address bound; 0 before Listen has succeeded.
  uint16_t port() const;

  // Accepts connections on every bound address until accepting fails for
  // good, and returns that failure. A failure that may pass
  // (Error::mayPass: out of descriptors, memory or threads) is logged as
  // "http: Accept error: <error>; retrying in <delay>" and accepting goes on
  // after AcceptRetryDelay. After Close it returns "http: Server closed".
  Status Serve();

  // Stops accepting, ends every open connection and waits until Serve has
  // returned and each connection thread has finished (a handler that is
  // running is waited for). For tests; the service itself never closes.
  void Close();

 private:
  struct Bound {
    FileDescriptor fd;
    std::string address;  // as "[::]:9900" or "127.0.0.1:41234"
  };

  // Accepts one connection from bound[index] for the connection threads:
  // its socket, an invalid one when none waits, or the failure.
  Result<FileDescriptor> acceptOne(size_t index);
  // Hands a failure of acceptOne to Serve, which logs it and has the
  // socket watched again after AcceptRetryDelay, or returns it.
  void acceptFailed(size_t index, Error error);

  // Set once at construction.
  const Handler handler;
  Feeds feeds;                // has its own lock
  ConnectionThreads threads;  // has its own lock; hands feeds to `feeds`

  mutable std::mutex mu;
  std::condition_variable changed;                // signalled when `closed` or `serving` change
  std::vector<Bound> bound;                       // appended by Listen; guarded by mu
  uint16_t boundPort = 0;                         // of bound[0]; guarded by mu
  bool closed = false;                            // guarded by mu
  bool serving = false;                           // Serve is running; guarded by mu
  std::deque<std::pair<size_t, Error>> failures;  // of acceptOne, for Serve; guarded by mu
  // Failures in a row that may pass: set by Serve, cleared by an accept.
  std::atomic<int> failuresInARow = 0;
};

}  // namespace tessaly::api
