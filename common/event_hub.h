// News of what changed in the service, passed from the parts that change it
// (the processor, the inbox watcher) to whoever listens (the event stream of
// the API).
//
// Publishing never blocks on a listener: an event is queued for each
// listener and the listener's wake descriptor made readable, which a
// listener waits on with poll() beside whatever else it waits for. A
// listener that falls more than kMaxWaitingEvents behind is cut off: it
// learns so from Lost() and should start over from a fresh view.
//
// Threads: every member of EventHub and Subscription may be called from any
// thread. Ownership: the hub must outlive its subscriptions; a subscription
// belongs to its listener, and dropping it leaves the hub at once.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace tessaly {

struct HubEvent {
  std::string name;  // the kind: "document", "status"
  std::string data;  // its details, as one line of JSON
  bool operator==(const HubEvent&) const = default;
};

inline constexpr size_t kMaxWaitingEvents = 1024;

class EventHub {
 private:
  struct Listener;

 public:
  // One listener's place in the hub, from Subscribe until it is destroyed.
  class Subscription {
   public:
    ~Subscription();  // leaves the hub
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Readable (POLLIN) while events wait to be taken, or once Lost().
    int wakeFd() const;
    // The events published since the last call, oldest first; empty when
    // none wait.
    std::vector<HubEvent> Take();
    // Whether events were dropped because the listener fell behind.
    bool Lost() const;

   private:
    friend class EventHub;
    Subscription(EventHub& hub, std::list<std::shared_ptr<Listener>>::iterator place);
    EventHub& hub;
    const std::list<std::shared_ptr<Listener>>::iterator place;  // in hub.listeners
    const std::shared_ptr<Listener> self;
  };

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new listener, which gets every event published from now on. Fails
  // only when no wake descriptor can be had ("failed to create eventfd:
  // ...").
  Result<std::unique_ptr<Subscription>> Subscribe();

  // Queues `event` for every listener. With `coalesce`, a listener that has
  // the very same event waiting already does not get it twice (for news
  // such as "the status changed", where one is as good as many).
  void Publish(const HubEvent& event, bool coalesce = false);

  // How many subscriptions exist now.
  size_t ListenerCount() const;

 private:
  struct Listener {
    FileDescriptor wake;            // an eventfd; set once at construction
    std::vector<HubEvent> waiting;  // guarded by EventHub::mu
    bool lost = false;              // guarded by EventHub::mu
  };

  mutable std::mutex mu;
  std::list<std::shared_ptr<Listener>> listeners;  // guarded by mu
};

}  // namespace tessaly
