#include "api/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace tessaly::api {

int DefaultConnectionThreads() {
  return std::max(8, static_cast<int>(std::thread::hardware_concurrency()));
}

ConnectionThreads::ConnectionThreads(
    ServeOne serveOne, std::function<bool(int fd)> watchOne,
    std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feedOne, int most)
    : serve(std::move(serveOne)),
      watch(std::move(watchOne)),
      feed(std::move(feedOne)),
      maxThreads(std::max(1, most)) {}

ConnectionThreads::~ConnectionThreads() { Close(); }

Status ConnectionThreads::Serve(FileDescriptor conn) {
  std::lock_guard lock(mu);
  if (closed) return {};  // closed with `conn`
  return handOver(std::make_unique<Connection>(std::move(conn)));
}

Status ConnectionThreads::Wake(int fd) {
  std::lock_guard lock(mu);
  if (closed) return {};
  auto found = parked.find(fd);
  if (found == parked.end()) return {};
  std::unique_ptr<Connection> conn = std::move(found->second);
  parked.erase(found);
  return handOver(std::move(conn));
}

Status ConnectionThreads::handOver(std::unique_ptr<Connection> conn) {
  // Every connection in `pending` has a waiting thread of its own, or waits
  // for the next thread that is free.
  if (static_cast<size_t>(waiting) > pending.size() || threads >= maxThreads) {
    pending.push_back(std::move(conn));
    notePending();
    handedOver.notify_one();
    return {};
  }
  const int fd = conn->fd();
  try {
    std::thread([this, first = conn.get()] { run(std::unique_ptr<Connection>(first)); }).detach();
    conn.release();  // the thread's now
  } catch (const std::system_error& e) {
    if (threads > 0) {
      // Taken by the next thread that is free.
      pending.push_back(std::move(conn));
      notePending();
      return {};
    }
    return tessaly::unexpected(
        Error("cannot start a connection thread: " + ErrnoText(e.code().value())).MayPass());
  }
  serving.insert(fd);
  ++threads;
  return {};
}

void ConnectionThreads::run(std::unique_ptr<Connection> conn) {
  const auto othersWaiting = [this] { return othersWait.load(std::memory_order_relaxed); };
  for (; conn; conn = next()) {
    Served served = serve(*conn, othersWaiting);
    if (served.next == Served::Next::kWait) {
      conn = parkServed(std::move(conn));
      if (!conn) continue;  // parked
    }
    if (served.next == Served::Next::kYield) {
      std::lock_guard lock(mu);
      if (!closed) {
        serving.erase(conn->fd());
        pending.push_back(std::move(conn));
        notePending();
        continue;
      }
    }
    {
      // Out of `serving` before it is closed or given away, so that Close
      // never shuts down a number that has been reused.
      std::lock_guard lock(mu);
      serving.erase(conn->fd());
    }
    if (served.next == Served::Next::kFeed) feed(conn->TakeSocket(), std::move(served.feed));
    conn.reset();
  }
  std::lock_guard lock(mu);
  --threads;
  threadEnded.notify_all();
}

std::unique_ptr<Connection> ConnectionThreads::parkServed(std::unique_ptr<Connection> conn) {
  const int fd = conn->fd();
  {
    std::lock_guard lock(mu);
    if (closed) return conn;
    serving.erase(fd);
    parked.emplace(fd, std::move(conn));
  }
  // Close closes parked connections only once this thread has ended, so
  // the descriptor is still this connection's; once watched, another
  // thread may take it at any time.
  if (watch(fd)) return nullptr;
  std::lock_guard lock(mu);
  auto found = parked.find(fd);
  conn = std::move(found->second);
  parked.erase(found);
  serving.insert(fd);
  return conn;
}

std::unique_ptr<Connection> ConnectionThreads::next() {
  std::unique_lock lock(mu);
  ++waiting;
  notePending();
  // A connection handed over within kBusyPollTime is taken without sleeping.
  const auto busyUntil = std::chrono::steady_clock::now() + kBusyPollTime;
  while (pending.empty() && !closed && std::chrono::steady_clock::now() < busyUntil) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  handedOver.wait_for(lock, kIdleThreadTime, [this] { return closed || !pending.empty(); });
  --waiting;
  if (closed || pending.empty()) {
    notePending();
    return nullptr;
  }
  std::unique_ptr<Connection> conn = std::move(pending.front());
  pending.pop_front();
  notePending();
  serving.insert(conn->fd());
  return conn;
}

void ConnectionThreads::notePending() {
  othersWait.store(pending.size() > static_cast<size_t>(waiting), std::memory_order_relaxed);
}

void ConnectionThreads::Close() {
  std::unique_lock lock(mu);
  closed = true;
  pending.clear();
  notePending();
  for (int fd : serving) ::shutdown(fd, SHUT_RDWR);
  handedOver.notify_all();
  threadEnded.wait(lock, [this] { return threads == 0; });
  parked.clear();
}

}  // namespace tessaly::api
