// The feeds' one thread over socket pairs: a feed's turns go out when it is
// woken and when its time comes, a slow client holds its feed back until
// what waits has gone out, and a feed ends with its client, its own end or
// Close.
#include "api/feeds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

// A feed whose turns send their number and `text`, each due `every` after
// the last; the turn numbered `lastTurn` ends it.
class CountingFeed final : public api::Feed {
 public:
  explicit CountingFeed(std::string piece, std::chrono::milliseconds pause = 1h)
      : text(std::move(piece)), every(pause) {}
  ~CountingFeed() override { *gone = true; }

  int wakeFd() const override { return wake.get(); }

  Turn Next(Clock::time_point now) override {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
    const int turn = ++turns;
    return {.text = std::to_string(turn) + text, .due = now + every, .end = turn == lastTurn};
  }

  void WakeUp() const {
    const uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), 8);
  }

  const FileDescriptor wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  const std::string text;
  const std::chrono::milliseconds every;
  std::atomic<int> turns = 0;
  std::atomic<int> lastTurn = -1;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

struct Pair {
  FileDescriptor client;
  FileDescriptor server;
};

Pair Connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// What arrives on `fd` within `wait`, until `size` bytes have come or the
// connection ends.
std::string Receive(int fd, size_t size, std::chrono::milliseconds wait = 5s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[65536];
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 20) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool Closed(int fd) {
  char byte;
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 5000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(FeedsTest, TurnsGoOutAtOnceWhenWokenAndWhenDueUntilTheFeedEnds) {
  api::Feeds feeds;
  auto [client, server] = Connected();
  auto feed = std::make_shared<CountingFeed>(" news\n", 50ms);
  feed->lastTurn = 4;
  const auto gone = feed->gone;
  feeds.Add(std::move(server), feed);
  EXPECT_EQ(Receive(client.get(), 7), "1 news\n") << "the first turn comes at once";
  feed->WakeUp();
  EXPECT_EQ(Receive(client.get(), 7), "2 news\n");
  // Nothing wakes it now: the next turns come when due.
  EXPECT_EQ(Receive(client.get(), 14), "3 news\n4 news\n");
  feed.reset();
  EXPECT_TRUE(Closed(client.get())) << "the connection closes with its feed";
  EXPECT_TRUE(Eventually(2s, [&] { return gone->load() && feeds.size() == 0; }));
}

TEST(FeedsTest, ASlowClientHoldsItsFeedBackUntilWhatWaitsHasGoneOut) {
  api::Feeds feeds;
  auto [client, server] = Connected();
  constexpr size_t kPiece = 8 << 20;  // more than the socket pair holds
  auto feed = std::make_shared<CountingFeed>(std::string(kPiece, 'x'));
  feeds.Add(std::move(server), feed);
  ASSERT_TRUE(Eventually(2s, [&] { return feed->turns == 1; }));
  feed->WakeUp();
  // The client reads nothing: the news waits, and the feed is not asked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(feed->turns, 1);
  const std::string first = Receive(client.get(), kPiece + 1);
  EXPECT_EQ(first.size(), kPiece + 1);
  EXPECT_EQ(first.substr(0, 2), "1x");
  // Once all is out it is asked again, for the news that waited.
  EXPECT_EQ(Receive(client.get(), 2), "2x");
  EXPECT_TRUE(Eventually(2s, [&] { return feed->turns == 2; }));
}

TEST(FeedsTest, AFeedEndsWhenItsClientGoesAndEveryFeedAtClose) {
  api::Feeds feeds;
  auto [leaving, leavingEnd] = Connected();
  auto [staying, stayingEnd] = Connected();
  auto left = std::make_shared<CountingFeed>("\n");
  auto stays = std::make_shared<CountingFeed>("\n");
  const auto leftGone = left->gone, staysGone = stays->gone;
  feeds.Add(std::move(leavingEnd), std::move(left));
  feeds.Add(std::move(stayingEnd), std::move(stays));
  EXPECT_EQ(Receive(leaving.get(), 2), "1\n");
  EXPECT_EQ(Receive(staying.get(), 2), "1\n");

  // Bytes the client sends are dropped; its going ends its feed at once.
  ASSERT_EQ(::send(leaving.get(), "ignored", 7, MSG_NOSIGNAL), 7);
  leaving = FileDescriptor();
  EXPECT_TRUE(Eventually(2s, [&] { return leftGone->load() && feeds.size() == 1; }));
  EXPECT_FALSE(*staysGone);

  feeds.Close();
  EXPECT_TRUE(*staysGone);
  EXPECT_TRUE(Closed(staying.get()));
  // After Close a connection given is closed at once.
  auto [late, lateEnd] = Connected();
  feeds.Add(std::move(lateEnd), std::make_shared<CountingFeed>("\n"));
  EXPECT_TRUE(Closed(late.get()));
  EXPECT_EQ(feeds.size(), 0u);
}

}  // namespace
}  // namespace tessaly::testing
