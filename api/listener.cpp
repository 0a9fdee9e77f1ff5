#include "api/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
      code != 0) {
    const int err = code == EAI_SYSTEM ? errno : 0;
    std::string reason = code == EAI_SYSTEM ? ErrnoText(err) : ::gai_strerror(code);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return tessaly::unexpected(Error("lookup " + address.host + ": " + reason, err));
  }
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
  auto open = [](const sockaddr_storage& at) {
    return FileDescriptor(::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  };
  FileDescriptor socket = open(*endpoint);
  if (!socket.valid() && errno == EAFNOSUPPORT && address.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface, then.
    endpoint = Resolve(address, true);
    socket = open(*endpoint);
  }
  auto failed = [](std::string_view op) {
    const int err = errno;
    return tessaly::unexpected(Error(std::string(op) + ": " + ErrnoText(err), err));
  };
  if (!socket.valid()) return failed("socket");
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

Listener::Listener(Handler serve)
    : handler(std::move(serve)),
      readiness(::epoll_create1(EPOLL_CLOEXEC)),
      threads(
          [this](Connection& conn, const std::function<bool()>& othersWaiting) {
            return conn.Serve(handler, othersWaiting);
          },
          [this](FileDescriptor conn, std::shared_ptr<Feed> feed) {
            feeds.Add(std::move(conn), std::move(feed));
          }) {
  bound.reserve(kMaxAddresses);  // Serve holds pointers into it
}

Listener::~Listener() { Close(); }

Status Listener::Listen(const ListenAddress& address) {
  const std::string context = "listen tcp " + address.text;
  std::lock_guard lock(mu);
  if (bound.size() == kMaxAddresses) return Fail(context + ": too many addresses");
  if (!readiness.valid()) return Fail(context, Error("epoll: " + ErrnoText(EMFILE), EMFILE));
  auto listening = OpenListening(address);
  if (!listening) return Fail(context, std::move(listening.error()));
  auto& [socket, local] = *listening;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = bound.size();
  if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, socket.get(), &event) != 0) {
    const int err = errno;
    return Fail(context, Error("epoll: " + ErrnoText(err), err));
  }
  std::string text = AddressText(local);
  bound.push_back({std::move(socket), text.empty() ? address.text : std::move(text)});
  if (bound.size() == 1) boundPort = PortOf(local);
  return {};
}

uint16_t Listener::port() const {
  std::lock_guard lock(mu);
  return boundPort;
}

bool Listener::isClosed() {
  std::lock_guard lock(mu);
  return closed;
}

int Listener::nextEvents(std::span<epoll_event> events) {
  for (;;) {
    const int ready =
        ::epoll_wait(readiness.get(), events.data(), static_cast<int>(events.size()), -1);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

Status Listener::Serve() {
  std::vector<Bound*> listening;
  {
    std::lock_guard lock(mu);
    if (closed) return Fail("http: Server closed");
    if (bound.empty()) return Fail("http: Serve called before Listen");
    serving = true;
    for (Bound& b : bound) listening.push_back(&b);
  }
  int failures = 0;  // failures in a row that may pass
  Status result;
  std::array<epoll_event, 64> events;
  while (result && !isClosed()) {
    Status stepped = step(listening, events);
    if (stepped) {
      failures = 0;
      continue;
    }
    std::unique_lock lock(mu);
    if (closed) break;
    if (!stepped.error().mayPass()) {
      result = std::move(stepped);
      break;
    }
    const std::chrono::milliseconds delay = AcceptRetryDelay(++failures);
    Log("http: Accept error: " + stepped.error().text() + "; retrying in " + FormatDuration(delay));
    changed.wait_for(lock, delay, [this] { return closed; });
  }
  std::lock_guard lock(mu);
  if (closed) result = Fail("http: Server closed");
  serving = false;
  changed.notify_all();
  return result;
}

Status Listener::step(const std::vector<Bound*>& listening, std::span<epoll_event> events) {
  const int ready = nextEvents(events);
  if (ready < 0) return tessaly::unexpected(AcceptError(listening[0]->address, errno));
  for (int i = 0; i < ready; ++i) {
    if (Status accepted = acceptAll(*listening[events[i].data.u64]); !accepted) return accepted;
  }
  return {};
}

Status Listener::acceptAll(const Bound& from) {
  for (;;) {
    FileDescriptor conn(::accept4(from.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // None left, or the client has gone.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
        return {};
      }
      return tessaly::unexpected(AcceptError(from.address, errno));
    }
    if (Status added = threads.Add(std::move(conn)); !added) return added;
  }
}

void Listener::Close() {
  {
    std::unique_lock lock(mu);
    closed = true;
    // Wakes Serve, whose accepts then fail.
    for (const Bound& b : bound) ::shutdown(b.fd.get(), SHUT_RDWR);
    changed.notify_all();
    changed.wait(lock, [this] { return !serving; });
  }
  threads.Close();
  feeds.Close();
}

}  // namespace tessaly::api
