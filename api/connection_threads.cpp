#include "api/connection_threads.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define TESSALY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALY_TSAN 1
#endif
#endif
#ifdef TESSALY_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tessaly::api {
namespace {

constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// The keys of the epoll instance: 0 for the poke, a listening socket's
// index shifted left by one with the lowest bit set, and a connection's
// address, which is even.
uint64_t ListeningKey(size_t index) { return (static_cast<uint64_t>(index) << 1) | 1; }
bool IsListening(uint64_t key) { return (key & 1) != 0; }
uint64_t ConnectionKey(Connection* conn) { return reinterpret_cast<uintptr_t>(conn); }
Connection* ConnectionOf(uint64_t key) {
  return reinterpret_cast<Connection*>(static_cast<uintptr_t>(key));
}

// A waiting connection passes from the thread that served it last to the
// next one through the kernel: armed in the epoll set by the one (EPOLLONESHOT),
// woken from it on the other, which is what orders their work on it.
// ThreadSanitizer does not see that order, so it is told of it.
void HandOver([[maybe_unused]] Connection* conn) {
#ifdef TESSALY_TSAN
  __tsan_release(conn);
#endif
}
void TakeOver([[maybe_unused]] Connection* conn) {
#ifdef TESSALY_TSAN
  __tsan_acquire(conn);
#endif
}

}  // namespace

int DefaultConnectionThreads() {
  return std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
}

ConnectionThreads::ConnectionThreads(
    ServeOne serveOne, std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feedOne, int most,
    AcceptOne acceptOne, AcceptFailed acceptFailed)
    : serve(std::move(serveOne)),
      feed(std::move(feedOne)),
      accept(std::move(acceptOne)),
      failed(std::move(acceptFailed)),
      maxThreads(std::max(1, most)),
      readiness(::epoll_create1(EPOLL_CLOEXEC)),
      poke(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (readiness.valid() && poke.valid()) {
    ::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, poke.get(), &event);
  }
}

ConnectionThreads::~ConnectionThreads() { Close(); }

Status ConnectionThreads::Add(FileDescriptor socket) {
  {
    std::lock_guard lock(mu);
    if (closed) return {};  // closed with `socket`
    auto conn = std::make_unique<Connection>(std::move(socket));
    Connection* raw = conn.get();
    const int fd = raw->fd();
    open.emplace(fd, std::move(conn));
    if (!watch(raw, EPOLL_CTL_ADD)) {
      const int err = errno;
      open.erase(fd);
      return tessaly::unexpected(Error("epoll: " + ErrnoText(err), err).MayPass());
    }
  }
  return ensureWaiter();
}

Status ConnectionThreads::Listen(size_t index, int fd) {
  if (index >= listening.size()) return Fail("too many listening sockets");
  listening[index] = fd;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = ListeningKey(index);
  if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    const int err = errno;
    return tessaly::unexpected(Error("epoll: " + ErrnoText(err), err));
  }
  return ensureWaiter();
}

bool ConnectionThreads::Rearm(size_t index) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = ListeningKey(index);
  return ::epoll_ctl(readiness.get(), EPOLL_CTL_MOD, listening[index], &event) == 0;
}

Connection* ConnectionThreads::acceptFrom(size_t index) {
  Result<FileDescriptor> socket = accept(index);
  if (!socket) {
    // Left unarmed: the listener says when to try again, if ever.
    failed(index, std::move(socket.error()));
    return nullptr;
  }
  // The next connection is taken by another thread while this one is served.
  Rearm(index);
  if (!socket->valid()) return nullptr;  // none left
  std::lock_guard lock(mu);
  if (closed) return nullptr;  // closed with `socket`
  auto conn = std::make_unique<Connection>(std::move(*socket));
  Connection* raw = conn.get();
  open.emplace(raw->fd(), std::move(conn));
  return raw;
}

Status ConnectionThreads::ensureWaiter() {
  if (idle.load() > 0 || running.load() >= maxThreads) return {};
  std::lock_guard lock(mu);
  if (closed || threads >= maxThreads) return {};
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    if (threads > 0) return {};  // the connection waits for one of them
    return tessaly::unexpected(
        Error("cannot start a connection thread: " + ErrnoText(e.code().value())).MayPass());
  }
  running.store(++threads);
  return {};
}

bool ConnectionThreads::watch(Connection* conn, int op) {
  epoll_event event{};
  event.events = kReadable;
  event.data.ptr = conn;
  HandOver(conn);
  // An accepted connection is first watched once it waits for bytes.
  return ::epoll_ctl(readiness.get(), op, conn->fd(), &event) == 0 ||
         (op == EPOLL_CTL_MOD && errno == ENOENT &&
          ::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, conn->fd(), &event) == 0);
}

void ConnectionThreads::run() {
  const auto othersWaiting = [this] { return idle.load() == 0 && running.load() >= maxThreads; };
  bool queueFirst = false;
  // Once next() has given nothing, this thread is no longer counted, and
  // Close may have ended: nothing of this object is touched after it.
  while (const uint64_t key = next(queueFirst)) {
    Connection* conn = IsListening(key) ? acceptFrom(key >> 1) : ConnectionOf(key);
    if (conn == nullptr) continue;
    TakeOver(conn);
    // Somebody waits for the next connection while this one is served; a
    // thread that cannot be started leaves the connection to those running.
    (void)ensureWaiter();
    Served served = serve(*conn, othersWaiting);
    // A connection given up goes behind those that became readable meanwhile.
    if (served.next == Served::Next::kYield) queueFirst = false;
    settle(conn, std::move(served));
  }
}

uint64_t ConnectionThreads::leave() {
  std::lock_guard lock(mu);
  running.store(--threads);
  threadEnded.notify_all();
  return 0;
}

uint64_t ConnectionThreads::takeQueued() {
  std::lock_guard lock(mu);
  if (queued.empty() || closed) return 0;
  Connection* conn = queued.front();
  queued.pop_front();
  anyQueued.store(!queued.empty());
  return ConnectionKey(conn);
}

uint64_t ConnectionThreads::next(bool& queueFirst) {
  for (;;) {
    if (anyQueued.load() && queueFirst) {
      if (const uint64_t key = takeQueued()) {
        queueFirst = false;
        return key;
      }
    }
    epoll_event event{};
    ++idle;
    int ready = ::epoll_wait(readiness.get(), &event, 1, 0);
    if (ready == 0 && anyQueued.load()) {
      --idle;
      if (const uint64_t key = takeQueued()) {
        queueFirst = false;
        return key;
      }
      continue;
    }
    if (ready == 0) {
      ready = ::epoll_wait(readiness.get(), &event, 1,
                           std::chrono::milliseconds(kIdleThreadTime).count());
    }
    --idle;
    if (ready < 0 && errno != EINTR) return leave();  // the instance is broken
    if (ready > 0) {
      if (event.data.u64 == 0) return leave();  // Close
      queueFirst = true;
      return event.data.u64;
    }
    if (ready == 0 && !anyQueued.load()) {
      // Waited in vain: the thread ends unless it is the last one, which
      // waits for connections to come. Under mu, so that two threads cannot
      // both leave as the last but one.
      std::lock_guard lock(mu);
      if (!closed && threads == 1) continue;
      if (closed || ::epoll_wait(readiness.get(), &event, 1, 0) != 1 || event.data.u64 == 0) {
        running.store(--threads);
        threadEnded.notify_all();
        return 0;
      }
      queueFirst = true;
      return event.data.u64;
    }
  }
}

void ConnectionThreads::settle(Connection* conn, Served served) {
  switch (served.next) {
    case Served::Next::kWait:
      if (!watch(conn, EPOLL_CTL_MOD)) close(conn);
      return;
    case Served::Next::kYield: {
      std::lock_guard lock(mu);
      if (!closed) {
        queued.push_back(conn);
        anyQueued.store(true);
        return;
      }
      break;
    }
    case Served::Next::kFeed: {
      ::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, conn->fd(), nullptr);
      std::unique_ptr<Connection> owned;
      {
        std::lock_guard lock(mu);
        auto found = open.find(conn->fd());
        owned = std::move(found->second);
        open.erase(found);
      }
      feed(owned->TakeSocket(), std::move(served.feed));
      return;
    }
    case Served::Next::kClose:
      break;
  }
  close(conn);
}

void ConnectionThreads::close(Connection* conn) {
  std::unique_ptr<Connection> owned;
  {
    // Out of `open` before it is closed, so that Close never shuts down a
    // number that has been reused.
    std::lock_guard lock(mu);
    auto found = open.find(conn->fd());
    owned = std::move(found->second);
    open.erase(found);
  }
}

void ConnectionThreads::Close() {
  std::unique_lock lock(mu);
  closed = true;
  for (const auto& [fd, conn] : open) ::shutdown(fd, SHUT_RDWR);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(poke.get(), &one, sizeof one);
  threadEnded.wait(lock, [this] { return threads == 0; });
  queued.clear();
  anyQueued.store(false);
  open.clear();
}

}  // namespace tessaly::api
