/*
 * Binds TCP addresses, accepts their connections and moves each one from the accepting thread to a
 * connection thread. Listen adds its sockets to one epoll instance; Serve waits there, parks
 * accepted sockets in the same instance until something arrives, and then lets handOver pass them
 * to an idle thread or a new one. A connection thread alternates between serve and nextConnection
 * until nothing more comes. `mu` guards the lists of threads and their count, and `changed` tells
 * Close when all have finished. Listen must be done before Serve starts, because the event keys
 * depend on how many addresses are bound.
 */
#include "api/listener.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "api/connection.h"
#include "common/file.h"
#include "common/log.h"

namespace tessaly::api {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Accept failures that pass: the process or the system is out of
// descriptors or memory for the moment.
bool IsTemporary(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Resolver errors can belong to other categories, whose numbers are not errno values; those give
// 0.
int SystemErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

// The 8th failure gives 5 ms * 2^7 = 640 ms; the 9th would give 1280 ms and is cut to 1 s. Counts
// above 10 return early, so the shift cannot overflow however long the failures go on.
std::chrono::milliseconds AcceptRetryDelay(int failures) {
  constexpr std::chrono::milliseconds kFirst(5), kMost(1000);
  if (failures <= 1) return kFirst;
  if (failures > 10) return kMost;
  return std::min(kFirst * (1 << (failures - 1)), kMost);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms != 0 && ms < 1000 && ms > -1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (long long fraction = (ms < 0 ? -ms : ms) % 1000; fraction != 0) {
    // Adding 1000 keeps leading zeros: for 1050 ms the fraction 50 becomes "1050", then "050",
    // then "05", which gives "1.05s".
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Listener::Listener(Handler serve) : handler(std::move(serve)) {}

// Close returns once Serve and the connection threads are done, so nothing uses the epoll
// descriptor when it is closed.
Listener::~Listener() {
  Close();
  if (readiness >= 0) ::close(readiness);
}

// The new socket stays local to this call until everything has succeeded, so a failed call leaves
// `bound` and the port as they were.
Status Listener::Listen(std::string_view addr) {
  const std::string context = "listen tcp " + std::string(addr);
  auto fail = [&context](std::string_view op, const boost::system::error_code& ec) {
    return tessaly::unexpected(
        Error(context + ": " + std::string(op) + ": " + ErrorText(ec), SystemErrno(ec)));
  };
  if (bound.size() == kMaxAddresses) return Fail(context + ": too many addresses");
  auto self = std::make_unique<Bound>(ioc);
  tcp::acceptor& acceptor = self->acceptor;

  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80", and the brackets then come off.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(context + ": address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, parseError] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number: "80x" stops before the end, and an empty port is a parse
  // error.
  if (parseError != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail(context + ": address " + std::string(addr) + ": invalid port");
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  const bool everyInterface = host.empty();
  if (everyInterface) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    net::ip::address address = net::ip::make_address(std::string(host), ec);
    if (!ec) {
      endpoint = tcp::endpoint(address, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(ioc);
      // Reached for names, not literal addresses. The lookup blocks, and the first result is the
      // one bound.
      auto results = resolver.resolve(host, portText, ec);
      if (ec) return fail("lookup " + std::string(host), ec);
      if (results.empty())
        return Fail(context + ": lookup " + std::string(host) + ": no such host");
      endpoint = results.begin()->endpoint();
    }
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec == net::error::address_family_not_supported && everyInterface) {
    // No IPv6 on this machine: every IPv4 interface, then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  boost::system::error_code ignored;
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6() && everyInterface) {
    // Lets the IPv6 wildcard socket take IPv4 connections too, whatever the system's default is.
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (ec) {
    acceptor.close(ignored);
    return fail("setsockopt", ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("listen", ec);
  }
  if (readiness < 0) readiness = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  // The key is the index this address gets in `bound` below; Serve uses it to find the acceptor
  // again.
  event.data.u64 = bound.size();
  if (readiness < 0 ||
      ::epoll_ctl(readiness, EPOLL_CTL_ADD, acceptor.native_handle(), &event) != 0) {
    acceptor.close(ignored);
    return fail("epoll", boost::system::error_code(errno, boost::system::system_category()));
  }
  // Threads wait for any of the addresses before they accept; another
  // thread may take the connection, or it may go away, in between.
  acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("setsockopt", ec);
  }
  // Read back from the socket because port 0 lets the system choose the number.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  self->address = ec ? std::string(addr) : FormatEndpoint(local);
  if (bound.empty()) boundPort = ec ? static_cast<uint16_t>(port) : local.port();
  self->fd = acceptor.native_handle();
  // The descriptor is stored before `listening` counts it, so that Close, in another thread, does
  // not read an entry that is not set yet.
  listenFds[bound.size()] = self->fd;
  bound.push_back(std::move(self));
  listening = bound.size();
  return {};
}

int Listener::nextEvents(std::span<epoll_event> events) {
  const auto busyUntil = std::chrono::steady_clock::now() + kBusyPollTime;
  for (;;) {
    // Until the deadline epoll_wait returns at once and the loop spins; after it the call blocks
    // without limit. Close ends that wait by shutting down the listening sockets. An interrupted
    // wait is repeated, so the result is never 0.
    const bool poll = std::chrono::steady_clock::now() < busyUntil;
    const int ready =
        ::epoll_wait(readiness, events.data(), static_cast<int>(events.size()), poll ? 0 : -1);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return ready;
  }
}

Status Listener::Serve() {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail("http: Server closed");
    if (bound.empty()) return Fail("http: Serve called before Listen");
    // Set under the same lock as the check of `closed`: either Close sees that Serve is running
    // and waits for it, or Serve sees the close and does not start.
    serving = true;
  }
  // Accepted connections whose first bytes have not come yet, each in
  // `readiness` until they do; owned by this thread.
  std::unordered_set<int> fresh;
  int failures = 0;  // temporary failures in a row
  Status result;
  std::array<epoll_event, 64> events;
  while (result && !closed) {
    const int ready = nextEvents(events);
    std::optional<AcceptFailure> failure;
    if (ready < 0) failure = acceptFailed(*bound[0], errno);
    for (int i = 0; i < ready && !failure && !closed; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key < bound.size()) {
        failure = acceptAll(*bound[key], fresh);
      } else if (const int fd = static_cast<int>(key - bound.size()); fresh.erase(fd) != 0) {
        failure = handOver(FileDescriptor(fd));
      }
    }
    if (!failure) {
      failures = 0;
      continue;
    }
    std::unique_lock lock(mu);
    // Checked before the failure is judged, since Close's shutdown of the listening sockets itself
    // makes accept fail; that must not be logged or returned as an accept error.
    if (closed) break;
    if (!failure->temporary) {
      result = tessaly::unexpected(std::move(failure->error));
      break;
    }
    const std::chrono::milliseconds delay = AcceptRetryDelay(++failures);
    Log("http: Accept error: " + failure->error.text() + "; retrying in " + FormatDuration(delay));
    // Releases `mu` during the pause. Close cuts the pause short, while the predicate keeps a
    // finishing connection thread, which signals `changed` too, from doing so.
    changed.wait_for(lock, delay, [this] { return closed.load(); });
  }
  // These have no slot yet, so Close cannot reach them.
  for (int fd : fresh) ::close(fd);
  std::lock_guard lock(mu);
  if (closed) result = Fail("http: Server closed");
  serving = false;
  changed.notify_all();
  return result;
}

std::optional<Listener::AcceptFailure> Listener::acceptAll(const Bound& from,
                                                           std::unordered_set<int>& fresh) {
  for (;;) {
    FileDescriptor conn(::accept4(from.fd, nullptr, nullptr, SOCK_CLOEXEC));
    // Returning with connections still queued loses none: the listening socket is registered
    // level-triggered, so epoll reports it again.
    if (!conn.valid()) {
      // None left, or the client has gone.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
        return std::nullopt;
      }
      return acceptFailed(from, errno);
    }
    epoll_event event{};
    // EPOLLRDHUP also reports a client that hangs up without sending. EPOLLONESHOT stops further
    // events for the socket once it has been reported and is on its way to a connection thread.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    // With two addresses bound, descriptor 9 gets key 11, and Serve subtracts 2 again. This holds
    // as long as `bound` does not grow while Serve runs.
    event.data.u64 = bound.size() + static_cast<uint64_t>(conn.get());
    if (::epoll_ctl(readiness, EPOLL_CTL_ADD, conn.get(), &event) != 0) {
      // Served at once, then, waiting in its first read.
      if (std::optional<AcceptFailure> failed = handOver(std::move(conn))) return failed;
      continue;
    }
    fresh.insert(conn.release());
  }
}

Listener::AcceptFailure Listener::acceptFailed(const Bound& on, int code) const {
  return {Error("accept tcp " + on.address + ": accept: " + ErrnoText(code), code),
          IsTemporary(code)};
}

std::optional<Listener::AcceptFailure> Listener::handOver(FileDescriptor conn) {
  std::unique_lock lock(mu);
  if (closed) return std::nullopt;  // dropped
  if (!idle.empty()) {
    IdleThread* taker = idle.back();
    idle.pop_back();
    // Atomic because the taker may be polling without the lock; the release store pairs with its
    // acquire load. A taker not yet asleep needs no signal, as it checks `conn` again under the
    // lock before it waits.
    taker->conn.store(conn.release(), std::memory_order_release);
    // Under the lock: the taker may leave, and its IdleThread with it, as
    // soon as the lock is free.
    if (taker->sleeping) taker->wake.notify_one();
    return std::nullopt;
  }
  const int fd = conn.get();
  try {
    // The thread gets the bare number and `conn` stays the owner until the start has succeeded, so
    // a failed start still closes the connection. The new thread first takes `mu`, held here, and
    // so cannot go on before ownership is released and `threads` counted.
    std::thread([this, fd] { serveConnections(fd); }).detach();
  } catch (const std::system_error& e) {
    return AcceptFailure{Error("cannot start a connection thread: " + ErrnoText(e.code().value())),
                         true};
  }
  conn.release();
  ++threads;
  return std::nullopt;
}

void Listener::serveConnections(int fd) {
  Slot slot;
  {
    std::lock_guard lock(mu);
    slots.push_back(&slot);
  }
  for (FileDescriptor conn(fd); conn.valid(); conn = nextConnection()) {
    // It no longer waits for its first bytes.
    ::epoll_ctl(readiness, EPOLL_CTL_DEL, conn.get(), nullptr);
    serve(slot, std::move(conn));
  }
  std::lock_guard lock(mu);
  std::erase(slots, &slot);
  --threads;
  // Signalled under the lock: once `threads` is 0 and the lock is free, Close may return and the
  // Listener be destroyed, so this detached thread must not touch it afterwards.
  changed.notify_all();
}

FileDescriptor Listener::nextConnection() {
  IdleThread self;
  std::unique_lock lock(mu);
  if (closed) return FileDescriptor();
  // Listed before polling starts, so that handOver can already choose this thread while it spins.
  idle.push_back(&self);
  lock.unlock();
  // A connection handed over within kBusyPollTime is taken without sleeping.
  const auto busyUntil = std::chrono::steady_clock::now() + kBusyPollTime;
  while (self.conn.load(std::memory_order_acquire) < 0 && !closed &&
         std::chrono::steady_clock::now() < busyUntil) {
    std::this_thread::yield();
  }
  lock.lock();  // the hand-over is done with `self` once the lock is free
  self.sleeping = true;
  self.wake.wait_for(lock, kIdleThreadTime, [&] { return self.conn >= 0 || closed; });
  // After a hand-over the entry is already off the list, as handOver pops it. Otherwise it must go
  // before `self` leaves the stack.
  if (self.conn < 0) std::erase(idle, &self);
  return FileDescriptor(self.conn);  // handed over even when closed since: served, then ended
}

void Listener::serve(Slot& slot, FileDescriptor conn) {
  {
    std::lock_guard lock(slot.mu);
    // Close sets `closed` before it locks the slots. So either this check sees it, or Close finds
    // the descriptor in the slot and shuts it down.
    if (closed) return;
    slot.fd = conn.get();
  }
  ServeConnection(conn.get(), handler);
  {
    // Leave the slot before the descriptor is closed, so that Close never
    // shuts down a number that has been reused.
    std::lock_guard lock(slot.mu);
    slot.fd = -1;
  }
  conn.reset();
}

// Must not be called from a handler: it waits for every connection thread, the caller's included.
// The final wait releases `mu`, which those threads need in order to finish.
void Listener::Close() {
  std::unique_lock lock(mu);
  closed = true;
  for (size_t i = 0; i < listening; ++i) ::shutdown(listenFds[i], SHUT_RDWR);
  for (Slot* slot : slots) {
    std::lock_guard slotLock(slot->mu);
    // Shut down rather than closed: this ends a blocked read, while the descriptor still belongs
    // to its connection thread.
    if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
  }
  for (IdleThread* waiter : idle) waiter->wake.notify_one();
  changed.notify_all();
  changed.wait(lock, [this] { return !serving && threads == 0; });
}

}  // namespace tessaly::api
