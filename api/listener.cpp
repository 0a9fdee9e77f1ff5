/*
 * Binds listening TCP sockets and runs the loop that keeps them accepting. Listen must come first:
 * it opens one socket per address and records it, and Serve then registers the recorded sockets
 * with the connection threads. Those threads take connections through acceptOne and report trouble
 * through acceptFailed, which queues it for Serve to retry after a delay or to end on. The queue
 * and the closed and serving flags are shared under one mutex, with one condition variable to wake
 * Serve and Close.
 */
#include "api/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "api/connection.h"
#include "common/log.h"

namespace tessaly::api {
namespace {

// "127.0.0.1:41234" or "[::]:9900"; empty for another kind of address.
std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "";
}

// Any family but AF_INET is read as IPv6, so only addresses of these two may be passed.
uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The socket address to bind for `address`: the IPv6 wildcard for every
// interface, else the host's first address, looked up when it is a name.
Result<sockaddr_storage> Resolve(const ListenAddress& address, bool ipv4Wildcard) {
  sockaddr_storage out{};
  if (address.host.empty()) {
    if (ipv4Wildcard) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(out);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(address.port);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      v6.sin6_port = htons(address.port);
    }
    return out;
  }
  // Either family will do; naming the stream type avoids one answer per socket type, and the port
  // is already digits, so no service name is looked up.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
      code != 0) {
    // errno means something only with EAI_SYSTEM; other codes have their own text and leave the
    // error's code 0.
    const int err = code == EAI_SYSTEM ? errno : 0;
    std::string reason = code == EAI_SYSTEM ? ErrnoText(err) : ::gai_strerror(code);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return tessaly::unexpected(Error("lookup " + address.host + ": " + reason, err));
  }
  // Copied before the list is freed, and never more than `out` can hold.
  std::memcpy(&out, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof out));
  ::freeaddrinfo(found);
  return out;
}

socklen_t SizeOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listening socket on `address`, not blocking, with its address as bound.
Result<std::pair<FileDescriptor, sockaddr_storage>> OpenListening(const ListenAddress& address) {
  Result<sockaddr_storage> endpoint = Resolve(address, false);
  if (!endpoint) return tessaly::unexpected(std::move(endpoint.error()));
  // Not blocking, so that acceptOne gets EAGAIN when no connection is left instead of hanging.
  auto open = [](const sockaddr_storage& at) {
    return FileDescriptor(::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  };
  FileDescriptor socket = open(*endpoint);
  if (!socket.valid() && errno == EAFNOSUPPORT && address.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface, then.
    endpoint = Resolve(address, true);
    socket = open(*endpoint);
  }
  // Takes errno first, before building the text can change it.
  auto failed = [](std::string_view op) {
    const int err = errno;
    return tessaly::unexpected(Error(std::string(op) + ": " + ErrnoText(err), err));
  };
  if (!socket.valid()) return failed("socket");
  // SO_REUSEADDR lets a restarted service bind while old connections linger in TIME_WAIT. Turning
  // IPV6_V6ONLY off lets the IPv6 wildcard socket take IPv4 clients too, whatever the system's
  // default.
  const int on = 1, off = 0;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (address.host.empty() && endpoint->ss_family == AF_INET6 &&
       ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    return failed("setsockopt");
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*endpoint), SizeOf(*endpoint)) != 0) {
    return failed("bind");
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return failed("listen");
  // For port 0 the system picks the port, and only getsockname tells which.
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    local = *endpoint;
  }
  return std::pair{std::move(socket), local};
}

Error AcceptError(const std::string& address, int code) {
  Error error("accept tcp " + address + ": accept: " + ErrnoText(code), code);
  // Beside those of Error::mayPass: the system short of buffers, or slow.
  if (code == ENOBUFS || code == ETIMEDOUT) error.MayPass();
  return error;
}

}  // namespace

// Doubles from 5 ms with each failure in a row: 1 gives 5 ms, 4 gives 40 ms, 8 gives 640 ms, and 9
// would give 1280 ms but is held to 1000. The early return for large counts keeps the shift in
// range.
std::chrono::milliseconds AcceptRetryDelay(int failures) {
  constexpr std::chrono::milliseconds kFirst(5), kMost(1000);
  if (failures <= 1) return kFirst;
  if (failures > 10) return kMost;
  return std::min(kFirst * (1 << (failures - 1)), kMost);
}

// Whole milliseconds below a second, else seconds without trailing zeros: 250 gives "250ms", 1000
// "1s", -1500 "-1.5s" and 0 "0s".
std::string FormatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms != 0 && ms < 1000 && ms > -1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (long long fraction = (ms < 0 ? -ms : ms) % 1000; fraction != 0) {
    // Adding 1000 keeps the leading zeros: for 1050 ms the fraction 50 becomes "1050", then "050",
    // then "05", giving "1.05s". A fraction that is not 0 has a digit that stops the trimming.
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

// The callbacks hold `this` and run on the pool's threads, so the destructor goes through Close
// before any member is destroyed.
Listener::Listener(Handler serve)
    : handler(std::move(serve)),
      threads(
          [this](Connection& conn, const std::function<bool()>& othersWaiting) {
            return conn.Serve(handler, othersWaiting);
          },
          [this](FileDescriptor conn, std::shared_ptr<Feed> feed) {
            feeds.Add(std::move(conn), std::move(feed));
          },
          DefaultConnectionThreads(), [this](size_t index) { return acceptOne(index); },
          [this](size_t index, Error error) { acceptFailed(index, std::move(error)); }) {
  bound.reserve(kMaxAddresses);  // the threads read it while Listen appends
}

Listener::~Listener() { Close(); }

Status Listener::Listen(const ListenAddress& address) {
  const std::string context = "listen tcp " + address.text;
  std::lock_guard lock(mu);
  // The limit is also the reserved capacity, so the push_back below never moves elements that
  // acceptOne reads without the lock.
  if (bound.size() == kMaxAddresses) return Fail(context + ": too many addresses");
  auto listening = OpenListening(address);
  if (!listening) return Fail(context, std::move(listening.error()));
  auto& [socket, local] = *listening;
  std::string text = AddressText(local);
  bound.push_back({std::move(socket), text.empty() ? address.text : std::move(text)});
  // port() tells the port of the first address only.
  if (bound.size() == 1) boundPort = PortOf(local);
  return {};
}

uint16_t Listener::port() const {
  std::lock_guard lock(mu);
  return boundPort;
}

// Blocks until Close or a lasting failure, and so never returns success.
Status Listener::Serve() {
  std::unique_lock lock(mu);
  if (closed) return Fail("http: Server closed");
  if (bound.empty()) return Fail("http: Serve called before Listen");
  serving = true;
  Status result;
  for (size_t i = 0; i < bound.size() && result; ++i) {
    if (Status watched = threads.Listen(i, bound[i].fd.get()); !watched) {
      result = Fail("accept tcp " + bound[i].address, std::move(watched.error()));
    }
  }
  while (result && !closed) {
    changed.wait(lock, [this] { return closed || !failures.empty(); });
    // Checked before the queue, since shutting the sockets down may itself queue failures.
    if (closed) break;
    auto [index, failure] = std::move(failures.front());
    failures.pop_front();
    if (!failure.mayPass()) {
      result = tessaly::unexpected(std::move(failure));
      break;
    }
    // The count is shared by all the sockets; a connection accepted on any of them sets it back to
    // 0.
    const std::chrono::milliseconds delay = AcceptRetryDelay(++failuresInARow);
    Log("http: Accept error: " + failure.text() + "; retrying in " + FormatDuration(delay));
    // The wait releases the lock, so other threads can still queue failures, and Close cuts it
    // short.
    changed.wait_for(lock, delay, [this] { return closed; });
    if (!closed) threads.Rearm(index);
  }
  // Closing wins over a failure found before it.
  if (closed) result = Fail("http: Server closed");
  serving = false;
  changed.notify_all();
  return result;
}

// Gives a connection, an empty descriptor when none is waiting, or an error for acceptFailed.
Result<FileDescriptor> Listener::acceptOne(size_t index) {
  const Bound& from = bound[index];
  for (;;) {
    FileDescriptor conn(::accept4(from.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      // Read first, so that the usual accept doesn't write to the shared counter.
      if (failuresInARow.load(std::memory_order_relaxed) != 0) failuresInARow.store(0);
      return conn;
    }
    // The client has gone: the next one, then.
    if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return FileDescriptor();  // none left
    return tessaly::unexpected(AcceptError(from.address, errno));
  }
}

void Listener::acceptFailed(size_t index, Error error) {
  std::lock_guard lock(mu);
  failures.emplace_back(index, std::move(error));
  changed.notify_all();
}

// Waits for a running Serve to leave before stopping the threads. The lock is released by then,
// because a thread inside acceptFailed needs it to finish.
void Listener::Close() {
  {
    std::unique_lock lock(mu);
    closed = true;
    // The listening sockets' accepts fail from now on.
    for (const Bound& b : bound) ::shutdown(b.fd.get(), SHUT_RDWR);
    changed.notify_all();
    changed.wait(lock, [this] { return !serving; });
  }
  // Threads before feeds, as a connection thread may still hand a connection over to the feeds.
  threads.Close();
  feeds.Close();
}

}  // namespace tessaly::api
