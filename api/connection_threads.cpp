#include "api/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace tessaly::api {

ConnectionThreads::ConnectionThreads(
    std::function<Served(int fd)> serveOne, std::function<bool(int fd)> watchOne,
    std::function<void(FileDescriptor, std::shared_ptr<Feed>)> feedOne)
    : serve(std::move(serveOne)), watch(std::move(watchOne)), feed(std::move(feedOne)) {}

ConnectionThreads::~ConnectionThreads() { Close(); }

Status ConnectionThreads::Serve(FileDescriptor conn) {
  std::lock_guard lock(mu);
  if (closed) return {};  // closed with `conn`
  return handOver(conn.release());
}

Status ConnectionThreads::Wake(int fd) {
  std::lock_guard lock(mu);
  if (closed || parked.erase(fd) == 0) return {};
  return handOver(fd);
}

Status ConnectionThreads::handOver(int fd) {
  // Every connection in `pending` has a waiting thread of its own.
  if (static_cast<size_t>(waiting) > pending.size()) {
    pending.push_back(fd);
    handedOver.notify_one();
    return {};
  }
  try {
    std::thread([this, fd] { run(fd); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return tessaly::unexpected(
        Error("cannot start a connection thread: " + ErrnoText(e.code().value())).MayPass());
  }
  serving.insert(fd);
  ++threads;
  return {};
}

void ConnectionThreads::run(int fd) {
  for (; fd >= 0; fd = next().release()) {
    Served served = serve(fd);
    if (served.next == Served::Next::kWait && parkServed(fd)) continue;
    {
      // Out of `serving` before it is closed or given away, so that Close
      // never shuts down a number that has been reused.
      std::lock_guard lock(mu);
      serving.erase(fd);
    }
    if (served.next == Served::Next::kFeed) {
      feed(FileDescriptor(fd), std::move(served.feed));
    } else {
      ::close(fd);
    }
  }
  std::lock_guard lock(mu);
  --threads;
  threadEnded.notify_all();
}

bool ConnectionThreads::parkServed(int fd) {
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    serving.erase(fd);
    parked.insert(fd);
  }
  // Close closes parked connections only once this thread has ended, so
  // the descriptor is still this connection's; once watched, another
  // thread may take it at any time.
  if (watch(fd)) return true;
  std::lock_guard lock(mu);
  parked.erase(fd);
  serving.insert(fd);
  return false;
}

FileDescriptor ConnectionThreads::next() {
  std::unique_lock lock(mu);
  ++waiting;
  // A connection handed over within kBusyPollTime is taken without sleeping.
  const auto busyUntil = std::chrono::steady_clock::now() + kBusyPollTime;
  while (pending.empty() && !closed && std::chrono::steady_clock::now() < busyUntil) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  handedOver.wait_for(lock, kIdleThreadTime, [this] { return closed || !pending.empty(); });
  --waiting;
  if (closed || pending.empty()) return FileDescriptor();
  const int fd = pending.front();
  pending.pop_front();
  serving.insert(fd);
  return FileDescriptor(fd);
}

void ConnectionThreads::Close() {
  std::unique_lock lock(mu);
  closed = true;
  for (int fd : pending) ::close(fd);
  pending.clear();
  for (int fd : serving) ::shutdown(fd, SHUT_RDWR);
  handedOver.notify_all();
  threadEnded.wait(lock, [this] { return threads == 0; });
  for (int fd : parked) ::close(fd);
  parked.clear();
}

}  // namespace tessaly::api
