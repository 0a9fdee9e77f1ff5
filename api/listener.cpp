#include "api/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>

#include "api/connection.h"
#include "common/log.h"

namespace tessaly::api {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Accept failures that pass: the process or the system is out of
// descriptors or memory for the moment.
bool IsTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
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

int SystemErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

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
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Listener::Listener(Handler serve) : handler(std::move(serve)) {}

Listener::~Listener() { Close(); }

Status Listener::Listen(std::string_view addr) {
  const std::string context = "listen tcp " + std::string(addr);
  auto fail = [&context](std::string_view op, const boost::system::error_code& ec) {
    return std::unexpected(
        Error(context + ": " + std::string(op) + ": " + ErrorText(ec), SystemErrno(ec)));
  };
  if (bound.size() == kMaxAddresses) return Fail(context + ": too many addresses");
  auto self = std::make_unique<Bound>(ioc);
  tcp::acceptor& acceptor = self->acceptor;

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
  // Accepting waits in poll for any of the addresses; a connection that
  // goes away between the two must not block the accept.
  acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close(ignored);
    return fail("setsockopt", ec);
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  self->address = ec ? std::string(addr) : FormatEndpoint(local);
  if (bound.empty()) boundPort = ec ? static_cast<uint16_t>(port) : local.port();
  listenFds[bound.size()] = acceptor.native_handle();
  bound.push_back(std::move(self));
  listening = bound.size();
  return {};
}

Status Listener::acceptFailed(const Bound& on, const boost::system::error_code& ec) const {
  return std::unexpected(
      Error("accept tcp " + on.address + ": accept: " + ErrorText(ec), SystemErrno(ec)));
}

Listener::Bound& Listener::nextReady() {
  std::vector<pollfd> fds;
  for (const auto& b : bound) fds.push_back({b->acceptor.native_handle(), POLLIN, 0});
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll is left to accept to report.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (ready < 0 || fds[i].revents != 0) return *bound[i];
    }
  }
}

Status Listener::Serve() {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail("http: Server closed");
    if (bound.empty()) return Fail("http: Serve called before Listen");
    serving = true;
  }
  int failures = 0;  // temporary failures in a row
  Status result;
  for (;;) {
    Bound& ready = nextReady();
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    ready.acceptor.accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    Status started = ec ? acceptFailed(ready, ec) : accepted(std::move(socket));
    if (started && !closed) {
      failures = 0;
      continue;
    }

    std::unique_lock lock(mu);
    if (closed) {
      result = Fail("http: Server closed");
      break;
    }
    if (ec && !IsTemporary(ec)) {
      result = std::move(started);
      break;
    }
    const std::chrono::milliseconds delay = AcceptRetryDelay(++failures);
    Log("http: Accept error: " + started.error().text() + "; retrying in " + FormatDuration(delay));
    changed.wait_for(lock, delay, [this] { return closed.load(); });
  }
  std::lock_guard lock(mu);
  serving = false;
  changed.notify_all();
  return result;
}

Status Listener::accepted(tcp::socket socket) {
  auto conn = std::make_unique<tcp::socket>(std::move(socket));
  if (!track(conn->native_handle())) return {};  // closed meanwhile: dropped
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      IdleThread* taker = idle.back();
      idle.pop_back();
      taker->conn = conn.release();
      // Under the lock: the taker may leave, and its IdleThread with it, as
      // soon as the lock is free.
      taker->wake.notify_one();
      return {};
    }
    ++threads;
  }
  tcp::socket* raw = conn.get();
  try {
    std::thread([this, raw] { serveConnections(raw); }).detach();
  } catch (const std::system_error& e) {
    forget(conn.release());
    std::lock_guard lock(mu);
    threadEnded();
    return Fail("cannot start a connection thread: " + ErrnoText(e.code().value()));
  }
  conn.release();
  return {};
}

void Listener::serveConnections(tcp::socket* conn) {
  while (conn != nullptr) {
    ServeConnection(*conn, handler);
    forget(conn);
    conn = nextConnection();
  }
}

tcp::socket* Listener::nextConnection() {
  IdleThread self;
  std::unique_lock lock(mu);
  if (!closed) {
    idle.push_back(&self);
    self.wake.wait_for(lock, kIdleThreadTime, [&] { return self.conn != nullptr || closed; });
    if (self.conn == nullptr) std::erase(idle, &self);
  }
  if (self.conn == nullptr) threadEnded();
  return self.conn;  // handed over even when closed since: served, then ended
}

void Listener::threadEnded() {
  --threads;
  changed.notify_all();
}

bool Listener::track(int fd) {
  std::lock_guard lock(socketsMu);
  if (closed) return false;
  openSockets.insert(fd);
  return true;
}

void Listener::forget(tcp::socket* conn) {
  std::unique_ptr<tcp::socket> owned(conn);
  std::lock_guard lock(socketsMu);
  // Leave the set before the descriptor is closed, so that Close never
  // shuts down a number that has been reused.
  openSockets.erase(owned->native_handle());
  owned.reset();
}

void Listener::Close() {
  std::unique_lock lock(mu);
  {
    std::lock_guard socketsLock(socketsMu);
    closed = true;
    for (size_t i = 0; i < listening; ++i) ::shutdown(listenFds[i], SHUT_RDWR);
    for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (IdleThread* waiter : idle) waiter->wake.notify_one();
  changed.notify_all();
  changed.wait(lock, [this] { return !serving && threads == 0; });
}

}  // namespace tessaly::api
