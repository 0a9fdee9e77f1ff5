/*
 * Fans each event out to a queue per listener and signals an eventfd that the listener can poll.
 * One mutex guards the list, the queues and the lost flags, so filling or emptying a queue and
 * changing its wake state happen as one step. A listener that overflows stays in the list, but
 * gets nothing more until it is dropped.
 */
#include "common/event_hub.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tessaly {
namespace {

void Wake(int fd) {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, when it is readable
  // anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

Result<std::unique_ptr<EventHub::Subscription>> EventHub::Subscribe() {
  // Non-blocking matters because Take() reads it with the mutex held: a read with no event waiting
  // must return at once.
  FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid())
    return tessaly::unexpected(Error("failed to create eventfd: " + ErrnoText(errno), errno));
  auto listener = std::make_shared<Listener>();
  listener->wake = std::move(wake);
  std::lock_guard lock(mu);
  listeners.push_front(std::move(listener));
  // push_front makes begin() the new entry, and a list iterator stays valid while other listeners
  // come and go.
  return std::unique_ptr<Subscription>(new Subscription(*this, listeners.begin()));
}

void EventHub::Publish(const HubEvent& event, bool coalesce) {
  std::lock_guard lock(mu);
  for (const std::shared_ptr<Listener>& listener : listeners) {
    if (listener->lost) continue;
    if (coalesce && std::ranges::find(listener->waiting, event) != listener->waiting.end()) {
      continue;
    }
    // With 1024 events waiting, the next one is dropped together with the whole queue. The wake
    // below still happens, so the listener finds out.
    if (listener->waiting.size() >= kMaxWaitingEvents) {
      listener->lost = true;
      listener->waiting.clear();
    } else {
      listener->waiting.push_back(event);
    }
    Wake(listener->wake.get());
  }
}

size_t EventHub::ListenerCount() const {
  std::lock_guard lock(mu);
  return listeners.size();
}

EventHub::Subscription::Subscription(EventHub& owner,
                                     std::list<std::shared_ptr<Listener>>::iterator at)
    : hub(owner), place(at), self(*at) {}

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(hub.mu);
  hub.listeners.erase(place);
}

int EventHub::Subscription::wakeFd() const { return self->wake.get(); }

std::vector<HubEvent> EventHub::Subscription::Take() {
  std::lock_guard lock(hub.mu);
  // Reading resets the counter to zero, however many events raised it. A lost listener's counter
  // is left alone, so its descriptor stays readable.
  if (!self->lost) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(self->wake.get(), &count, sizeof count);
  }
  return std::exchange(self->waiting, {});
}

bool EventHub::Subscription::Lost() const {
  std::lock_guard lock(hub.mu);
  return self->lost;
}

}  // namespace tessaly
