// The TCP side of the server: listening, accepting, and a thread per
// connection, kept for a while for the next one once its connection closes.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "api/router.h"
#include "common/error.h"

namespace tessaly::api {

// The pause before accepting again after the `failures`-th temporary
// failure in a row (from 1): 5 ms, doubling each time, at most 1 s.
std::chrono::milliseconds AcceptRetryDelay(int failures);

// A duration written with its unit, shortest form: "5ms", "640ms", "1s",
// "1.5s".
std::string FormatDuration(std::chrono::milliseconds d);

// How long a thread whose connection has closed waits for the next one
// before it ends.
inline constexpr std::chrono::seconds kIdleThreadTime(10);

// Serves `handler` over HTTP (ServeConnection) to every connection accepted,
// each in a thread of its own. A thread whose connection has closed takes
// the next connection accepted within kIdleThreadTime; a new thread is
// started only when none is waiting. There is no limit on connections and
// no time-out. Listen, Serve and Close may be called from different threads;
// Close may be called at any time.
class Listener {
 public:
  explicit Listener(Handler handler);
  ~Listener();  // Close()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `addr`, "host:port": an empty host means every
  // interface (IPv6 and IPv4), port 0 a free port. Fails as
  // "listen tcp :9900: bind: address already in use".
  Status Listen(std::string_view addr);

  // The bound port; 0 before Listen has succeeded.
  uint16_t port() const { return boundPort.load(); }

  // Accepts connections, each served in a detached thread, until
  // accepting fails for good, and returns that failure. A temporary failure
  // (out of file descriptors, out of memory) is logged as
  // "http: Accept error: %v; retrying in %v" and retried after
  // AcceptRetryDelay. After Close it returns "http: Server closed".
  Status Serve();

  // Stops accepting, ends every open connection and waits until Serve has
  // returned and each connection thread has finished (a handler that is
  // running is waited for). For tests; the service itself never closes.
  void Close();

 private:
  // Hands a new connection to a waiting thread or starts a thread for it;
  // fails when it cannot.
  Status accepted(boost::asio::ip::tcp::socket socket);
  // The body of a connection thread: serves `conn`, then the connections
  // handed to it, until none comes within kIdleThreadTime or Close is called.
  void serveConnections(boost::asio::ip::tcp::socket* conn);
  void forget(boost::asio::ip::tcp::socket* conn);  // closes and deletes it
  Status acceptFailed(const boost::system::error_code& ec) const;

  // Set once at construction.
  const Handler handler;

  // Set by Listen, before Serve runs.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::string boundAddress;  // as "[::]:9900" or "127.0.0.1:41234"
  std::atomic<int> listenFd{-1};
  std::atomic<uint16_t> boundPort{0};

  std::mutex mu;
  std::condition_variable changed;     // signalled when closed, serving or threads change
  std::condition_variable handedOver;  // signalled when a connection joins `waiting`
  bool closed = false;                 // guarded by mu
  bool serving = false;                // Serve is running; guarded by mu
  std::set<int> openSockets;           // descriptors of open connections; guarded by mu
  int threads = 0;                     // running connection threads; guarded by mu
  int idleThreads = 0;                 // of those, the ones waiting for a connection; guarded by mu
  // Accepted connections not yet taken by a waiting thread, never more than
  // idleThreads; owned here until taken. Guarded by mu.
  std::deque<boost::asio::ip::tcp::socket*> waiting;
};

}  // namespace tessaly::api
