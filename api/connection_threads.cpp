#include "api/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace tessaly::api {

ConnectionThreads::ConnectionThreads(std::function<void(int fd)> serveOne)
    : serve(std::move(serveOne)) {}

ConnectionThreads::~ConnectionThreads() { Close(); }

Status ConnectionThreads::Serve(FileDescriptor conn) {
  std::lock_guard lock(mu);
  if (closed) return {};  // dropped
  // Every connection in `pending` has a waiting thread of its own.
  if (static_cast<size_t>(waiting) > pending.size()) {
    pending.push_back(conn.release());
    handedOver.notify_one();
    return {};
  }
  const int fd = conn.get();
  try {
    std::thread([this, fd] { run(fd); }).detach();
  } catch (const std::system_error& e) {
    return tessaly::unexpected(
        Error("cannot start a connection thread: " + ErrnoText(e.code().value())).MayPass());
  }
  serving.insert(conn.release());
  ++threads;
  return {};
}

void ConnectionThreads::run(int fd) {
  for (FileDescriptor conn(fd); conn.valid(); conn = next()) {
    serve(conn.get());
    {
      // Out of `serving` before it is closed, so that Close never shuts
      // down a number that has been reused.
      std::lock_guard lock(mu);
      serving.erase(conn.get());
    }
    conn.reset();
  }
  std::lock_guard lock(mu);
  --threads;
  threadEnded.notify_all();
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
}

}  // namespace tessaly::api
