// The TCP side of the server: listening, accepting, and a thread per
// connection, kept for a while for the next one once its connection closes.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/router.h"
#include "common/error.h"
#include "common/file.h"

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

// How long the accepting thread keeps polling after its last event, and a
// connection thread after its connection ended, before it sleeps:
// connections that come in a stream are then taken without waking a thread
// each time.
inline constexpr std::chrono::microseconds kBusyPollTime(100);

// Serves `handler` over HTTP (ServeConnection) to every connection accepted,
// each in a thread of its own. Serve's thread accepts, and hands each
// connection over once its first bytes have come: to the thread that last
// finished a connection, if it is still waiting (for kIdleThreadTime at
// most), or to a new one. There is no limit on connections and no time-out.
// Listen, Serve and Close may be called from different threads; Close may
// be called at any time.
class Listener {
 public:
  // How many addresses one listener may bind.
  static constexpr size_t kMaxAddresses = 8;

  explicit Listener(Handler handler);
  ~Listener();  // Close()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `addr`, "host:port": an empty host means every
  // interface (IPv6 and IPv4), port 0 a free port. Fails as
  // "listen tcp :9900: bind: address already in use". May be called again
  // for further addresses before Serve; Serve accepts on all of them.
  Status Listen(std::string_view addr);

  // The port of the first address bound; 0 before Listen has succeeded.
  uint16_t port() const { return boundPort.load(); }

  // Accepts connections on every bound address, each served in a detached
  // thread, until accepting fails for good, and returns that failure. A
  // temporary failure (out of file descriptors, out of memory, no thread to
  // be had) is logged as "http: Accept error: %v; retrying in %v" and
  // retried after AcceptRetryDelay. After Close it returns
  // "http: Server closed".
  Status Serve();

  // Stops accepting, ends every open connection and waits until Serve has
  // returned and each connection thread has finished (a handler that is
  // running is waited for). For tests; the service itself never closes.
  void Close();

 private:
  struct Bound;
  // A connection thread's open connection, for Close; lives on that
  // thread's stack while it is listed in `slots`.
  struct Slot {
    std::mutex mu;
    int fd = -1;  // guarded by mu
  };
  // A connection thread waiting for its next connection; lives on that
  // thread's stack while it is listed in `idle`.
  struct IdleThread {
    std::condition_variable wake;  // signalled when `conn` is set or on Close
    std::atomic<int> conn{-1};     // handed over; set under mu
    bool sleeping = false;         // waits on `wake`; guarded by mu
  };
  // A failure to accept, and whether it passes (out of descriptors, memory
  // or threads for the moment).
  struct AcceptFailure {
    Error error;
    bool temporary = false;
  };

  // Waits for events of `readiness`, polling for kBusyPollTime before it
  // sleeps; how many there are, or -1 with errno.
  int nextEvents(std::span<epoll_event> events);
  // Accepts every connection waiting on `from`, each put in `readiness`
  // until its first bytes come, and listed in `fresh`.
  std::optional<AcceptFailure> acceptAll(const Bound& from, std::unordered_set<int>& fresh);
  AcceptFailure acceptFailed(const Bound& on, int code) const;
  // Hands a connection whose first bytes have come to a waiting thread, or
  // starts a thread for it.
  std::optional<AcceptFailure> handOver(FileDescriptor conn);
  // The body of a connection thread: serves `fd`, then the connections
  // handed to it, until none comes within kIdleThreadTime or Close is called.
  void serveConnections(int fd);
  // Waits up to kIdleThreadTime for the next connection; none when none
  // came or the listener closed.
  FileDescriptor nextConnection();
  // Serves `conn` unless the listener has closed, then closes it.
  void serve(Slot& slot, FileDescriptor conn);

  // Set once at construction.
  const Handler handler;

  // Set by Listen, before Serve runs; Close shuts the listening sockets
  // down from another thread, so their descriptors are atomic.
  boost::asio::io_context ioc;
  struct Bound {
    explicit Bound(boost::asio::io_context& ioc) : acceptor(ioc) {}
    boost::asio::ip::tcp::acceptor acceptor;
    int fd = -1;          // the acceptor's, read by every connection thread
    std::string address;  // as "[::]:9900" or "127.0.0.1:41234"
  };
  std::vector<std::unique_ptr<Bound>> bound;
  // An epoll instance in which Serve waits: every listening socket, and the
  // connections accepted that wait for their first bytes.
  int readiness = -1;
  std::array<std::atomic<int>, kMaxAddresses> listenFds{};
  std::atomic<size_t> listening{0};  // how many of listenFds are set
  std::atomic<uint16_t> boundPort{0};

  // Set under mu, read without it where a late answer does no harm.
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable changed;  // signalled when serving or threads change
  bool serving = false;             // Serve is running; guarded by mu
  int threads = 0;                  // running connection threads; guarded by mu
  // Threads waiting for a connection; the last one to arrive takes the next
  // connection, while its stack is still warm. Guarded by mu.
  std::vector<IdleThread*> idle;
  std::vector<Slot*> slots;  // of every connection thread; guarded by mu
};

}  // namespace tessaly::api
