// The connections whose answer is a feed (Response::feed, such as the event
// stream), waiting for news without a thread each.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/message.h"
#include "common/file.h"

namespace tessaly::api {

// One thread and one epoll instance for every feed: it waits for each
// feed's wake descriptor, for the time its last turn asked for, and for its
// client to go, calls Feed::Next and sends what it gives, without blocking.
// What a client is slow to take waits in memory, and the feed is not asked
// again until it has gone out; a feed that thus falls behind is cut off by
// its own rules (the event hub's limit). A connection ends when its feed
// ends, when its client goes or fails, and at Close; bytes the client sends
// meanwhile are read and dropped. The thread starts with the first feed.
//
// Threads: every method may be called from any thread. `mu` guards every
// member below it; the thread holds it while it acts on what it was woken
// for, so Next is never called on two threads at once.
class Feeds {
 public:
  Feeds();
  ~Feeds();  // Close()
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

  // Takes over `conn`, whose answer's head has been sent whole, and sends
  // `feed` on it from now on. After Close, or when the connection cannot be
  // watched, `conn` is closed at once.
  void Add(FileDescriptor conn, std::shared_ptr<Feed> feed);

  // How many connections are being fed now.
  size_t size() const;

  // Ends every feed, closes its connection, and waits for the thread to end.
  void Close();

 private:
  struct Fed {
    FileDescriptor conn;
    std::shared_ptr<Feed> feed;
    std::string unsent;  // the last turn's text, while some of it waits for the client
    size_t sent = 0;     // of `unsent`
    Feed::Clock::time_point due;
    bool end = false;             // the feed has ended: closes once `unsent` is out
    bool waitingForRoom = false;  // watched for room to send, its wake descriptor not
  };

  void run();
  // Handles one epoll event; under mu.
  void act(const epoll_event& event);
  // Calls Next for `fd` and sends what it gives; under mu.
  void turn(int fd);
  // Sends what waits for `fd`, watching for room when some is left, and
  // schedules its next turn once all is out. False when the connection is
  // to end: it failed, or its feed has ended and all is out. Under mu.
  bool flush(Fed& fed, int fd);
  // Closes `fd` and forgets its feed; under mu.
  void end(int fd);

  // Set once at construction.
  const FileDescriptor readiness;  // epoll: every connection and wake descriptor, and `poke`
  const FileDescriptor poke;       // an eventfd that wakes the thread for Add and Close

  mutable std::mutex mu;
  bool closed = false;                                    // guarded by mu
  std::map<int, Fed> feds;                                // by connection; guarded by mu
  std::set<std::pair<Feed::Clock::time_point, int>> due;  // turns by time; guarded by mu
  std::thread thread;                                     // started by the first Add; guarded by mu
};

}  // namespace tessaly::api
