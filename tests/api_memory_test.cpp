// What connections cost in memory, measured as this process's resident set
// with a listener in it: many connections that hold an unfinished head of
// about one mebibyte, and many idle keep-alive connections. The memory of
// thread stacks is counted apart: a connection holds a thread while its
// request is read, answered or written.
//
// The figures are meaningless under the sanitizers, whose allocators keep
// freed memory on purpose; the tests skip there.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/listener.h"
#include "tests/support/raw_http.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSALY_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSALY_UNDER_SANITIZER 1
#endif
#endif

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kMiB = 1 << 20;

struct Memory {
  long resident = 0;  // bytes, thread stacks included
  long stacks = 0;    // bytes of that in thread stacks
};

size_t DefaultStackSize() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// This process's resident memory, from /proc/self/smaps: mappings of a
// thread stack's size count as stacks.
Memory Measure() {
  static const long stackKb = static_cast<long>(DefaultStackSize() / 1024);
  Memory m;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  long sizeKb = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string key;
    long kb = 0;
    fields >> key >> kb;
    if (key == "Size:") sizeKb = kb;
    if (key != "Rss:") continue;
    m.resident += kb * 1024;
    if (sizeKb <= stackKb && sizeKb >= stackKb - 64) m.stacks += kb * 1024;
  }
  return m;
}

api::Response Answer(const api::Request&) { return api::Response(); }

class ApiMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TESSALY_UNDER_SANITIZER
    GTEST_SKIP() << "memory figures mean nothing under a sanitizer's allocator";
#endif
    listener = std::make_unique<api::Listener>(Answer);
    ASSERT_TRUE(listener->Listen({"127.0.0.1", 0, "127.0.0.1:0"}));
    serving = std::thread([this] { (void)listener->Serve(); });
    // One exchange first, so that what every connection shares is in place.
    ASSERT_TRUE(Exchange(listener->port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }

  void TearDown() override {
    if (serving.joinable()) {
      listener->Close();
      serving.join();
    }
  }

  // Waits up to `limit` for `done` to hold of the memory measured.
  template <class Done>
  Memory WaitFor(Done done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Memory m = Measure();
    while (!done(m) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      m = Measure();
    }
    return m;
  }

  std::unique_ptr<api::Listener> listener;
  std::thread serving;
};

TEST_F(ApiMemoryTest, UnfinishedLargeHeadsGiveTheirMemoryBackOnceClosed) {
  constexpr int kConnections = 1000;
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(kMiB, 'a');
  const Memory before = Measure();

  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(listener->port()));
    clients.back()->Send(head);
  }
  // Every head has been read once the server holds a mebibyte for each.
  const Memory held = WaitFor(
      [&](const Memory& m) { return m.resident - before.resident >= kConnections * kMiB; }, 60s);
  const long heldEach = (held.resident - before.resident) / kConnections;
  ASSERT_GE(heldEach, kMiB) << "the heads were not all read";

  clients.clear();
  constexpr long kAllowance = 50 * kMiB;
  const Memory after =
      WaitFor([&](const Memory& m) { return m.resident - before.resident <= kAllowance; }, 30s);
  RecordProperty("held_per_connection_bytes", std::to_string(heldEach));
  RecordProperty("resident_after_close_bytes", std::to_string(after.resident - before.resident));
  std::cout << "held per connection: " << heldEach / 1024
            << " KiB; after closing: " << (after.resident - before.resident) / 1024
            << " KiB more than before (stacks " << (after.stacks - before.stacks) / 1024
            << " KiB)\n";
  EXPECT_LE(after.resident - before.resident, kAllowance);
}

TEST_F(ApiMemoryTest, IdleKeepAliveConnectionCostsLittleBesidesItsStack) {
  constexpr int kConnections = 1000;
  const Memory before = Measure();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(listener->port()));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(3000, 'a') +
                         "\r\n\r\n");
    ASSERT_TRUE(clients.back()->Read());
  }
  // Each connection is parked again once its answer has come.
  std::this_thread::sleep_for(200ms);
  const Memory idle = Measure();
  const long eachWithoutStack =
      ((idle.resident - idle.stacks) - (before.resident - before.stacks)) / kConnections;
  const long eachStack = (idle.stacks - before.stacks) / kConnections;
  RecordProperty("idle_connection_bytes", std::to_string(eachWithoutStack));
  std::cout << "idle keep-alive connection: " << eachWithoutStack << " bytes besides " << eachStack
            << " bytes of stack\n";
  EXPECT_LE(eachWithoutStack, 16 << 10);
}

}  // namespace
}  // namespace tessaly::testing
