/*
 * Sends the text of many long-lived feeds to their clients from a single epoll thread. Add
 * registers a connection together with its feed's wake descriptor and schedules a first turn at
 * once. The thread sleeps in run until an event or the earliest due time, then act sorts the
 * events and turn asks a feed for text. flush either sends that text whole and schedules the next
 * turn, or waits for room in the socket; a connection it gives up goes to end. `feds` and `due`
 * must agree: an entry in `due` carries the time held in its Fed, or it could not be found and
 * erased.
 */
#include "api/feeds.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace tessaly::api {
namespace {

// The keys of the epoll events: a connection's is twice its descriptor, its
// feed's wake descriptor's one more, and `poke`'s the largest.
constexpr uint64_t kPokeKey = UINT64_MAX;
// Descriptor 7 gives the keys 14 for the connection and 15 for its wake descriptor. Shifting
// either right by one gives 7 again, and the lowest bit tells which of the two it was.
uint64_t ConnectionKey(int fd) { return static_cast<uint64_t>(fd) << 1; }
uint64_t WakeKey(int fd) { return ConnectionKey(fd) | 1; }

constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP;

bool Watch(int epoll, int op, int fd, uint32_t events, uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

void Poke(int fd) {
  const uint64_t one = 1;
  // The result can be ignored: a write to the eventfd that would block means its counter is
  // already high, so the thread is woken anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Reads and drops what the client sent; false once it has gone or failed.
bool DrainInput(int fd) {
  std::array<char, 4096> scratch;
  for (;;) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Running out of input is the good case. A result of 0 means that the client has closed its
    // sending side, and that gives false as well.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

Feeds::Feeds()
    : readiness(::epoll_create1(EPOLL_CLOEXEC)), poke(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (readiness.valid() && poke.valid()) {
    Watch(readiness.get(), EPOLL_CTL_ADD, poke.get(), EPOLLIN, kPokeKey);
  }
}

Feeds::~Feeds() { Close(); }

void Feeds::Add(FileDescriptor conn, std::shared_ptr<Feed> feed) {
  std::lock_guard lock(mu);
  if (closed || !readiness.valid() || !poke.valid()) return;
  if (!thread.joinable()) {
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;  // closes `conn`
    }
  }
  const int fd = conn.get();
  if (!Watch(readiness.get(), EPOLL_CTL_ADD, fd, kReadable, ConnectionKey(fd))) return;
  // On failure the first watch is undone, and `conn`, not yet moved from, closes on return.
  if (!Watch(readiness.get(), EPOLL_CTL_ADD, feed->wakeFd(), EPOLLIN, WakeKey(fd))) {
    ::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  const auto now = Feed::Clock::now();
  feds.emplace(fd, Fed{.conn = std::move(conn), .feed = std::move(feed), .due = now});
  due.insert({now, fd});
  // The thread may be asleep with a timeout worked out before this turn was added. The poke makes
  // it look at `due` again.
  Poke(poke.get());
}

size_t Feeds::size() const {
  std::lock_guard lock(mu);
  return feds.size();
}

void Feeds::run() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (!due.empty()) {
        // Rounded up: with 0.4 ms left it sleeps 1 ms, where rounding down to 0 would make it spin
        // until the time came. A time already past is clamped to 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Feed::Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      }
    }
    const int ready =
        ::epoll_wait(readiness.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (ready < 0 && errno != EINTR) return;
    // The lock is not held during the wait, so Add and Close can get in, and `closed` has to be
    // checked again.
    std::lock_guard lock(mu);
    if (closed) return;
    for (int i = 0; i < ready; ++i) act(events[i]);
    const auto now = Feed::Clock::now();
    while (!due.empty() && due.begin()->first <= now) turn(due.begin()->second);
  }
}

void Feeds::act(const epoll_event& event) {
  const uint64_t key = event.data.u64;
  if (key == kPokeKey) {
    uint64_t count = 0;
    // Reading sets the counter back to zero. Otherwise epoll would report `poke` again at once.
    [[maybe_unused]] const ssize_t n = ::read(poke.get(), &count, sizeof count);
    return;
  }
  const int fd = static_cast<int>(key >> 1);
  const auto found = feds.find(fd);
  if (found == feds.end()) return;  // ended by an earlier event
  if ((key & 1) != 0) return turn(fd);
  Fed& fed = found->second;
  if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
      !DrainInput(fed.conn.get())) {
    return end(fd);
  }
  if ((event.events & EPOLLOUT) != 0 && !flush(fed, fd)) return end(fd);
}

void Feeds::turn(int fd) {
  const auto found = feds.find(fd);
  if (found == feds.end()) return;
  Fed& fed = found->second;
  // Must come before `fed.due` is overwritten, since the old time is part of the entry's key.
  due.erase({fed.due, fd});
  if (!fed.unsent.empty()) return;  // asked again once it has gone out
  Feed::Turn next = fed.feed->Next(Feed::Clock::now());
  fed.unsent = std::move(next.text);
  fed.due = next.due;
  fed.end = next.end;
  if (!flush(fed, fd)) end(fd);
}

bool Feeds::flush(Fed& fed, int fd) {
  while (fed.sent < fed.unsent.size()) {
    const ssize_t n = ::send(fed.conn.get(), fed.unsent.data() + fed.sent,
                             fed.unsent.size() - fed.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      fed.sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (fed.waitingForRoom) return true;
    // The client is slow: its feed waits until there is room.
    fed.waitingForRoom = true;
    // The wake descriptor stays registered but with no events, so news for a slow client does not
    // wake the thread again and again.
    return Watch(readiness.get(), EPOLL_CTL_MOD, fd, kReadable | EPOLLOUT, ConnectionKey(fd)) &&
           Watch(readiness.get(), EPOLL_CTL_MOD, fed.feed->wakeFd(), 0, WakeKey(fd));
  }
  fed.unsent.clear();
  fed.sent = 0;
  // Tested only once everything is out, so the last text of an ended feed is still sent.
  if (fed.end) return false;
  if (fed.waitingForRoom) {
    fed.waitingForRoom = false;
    if (!Watch(readiness.get(), EPOLL_CTL_MOD, fd, kReadable, ConnectionKey(fd)) ||
        !Watch(readiness.get(), EPOLL_CTL_MOD, fed.feed->wakeFd(), EPOLLIN, WakeKey(fd))) {
      return false;
    }
  }
  due.insert({fed.due, fd});
  return true;
}

void Feeds::end(int fd) {
  const auto found = feds.find(fd);
  if (found == feds.end()) return;
  Fed& fed = found->second;
  // Both descriptors leave the epoll set explicitly, because the feed is shared and its wake
  // descriptor may outlive this entry.
  due.erase({fed.due, fd});
  ::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, fed.feed->wakeFd(), nullptr);
  ::epoll_ctl(readiness.get(), EPOLL_CTL_DEL, fd, nullptr);
  ::shutdown(fd, SHUT_WR);
  // Closing a TCP socket with unread input can send a reset, which may cost the client the last
  // text.
  DrainInput(fd);
  feds.erase(found);  // closes the connection and lets the feed go
}

void Feeds::Close() {
  std::thread ending;
  {
    std::lock_guard lock(mu);
    closed = true;
    if (poke.valid()) Poke(poke.get());
    while (!feds.empty()) end(feds.begin()->first);
    ending = std::move(thread);
  }
  // Joined after `mu` is released, because run needs the lock to see `closed`. A second Close
  // finds no thread to join.
  if (ending.joinable()) ending.join();
}

}  // namespace tessaly::api
