// The real service binary's API server on port 9900: it answers there, on the
// loopback addresses only, and a taken port ends the service with status 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;
constexpr uint16_t kPort = 9900;

// The local addresses of the sockets listening on `port`, as the kernel
// lists them in /proc/net/tcp and tcp6: "0100007F" is 127.0.0.1,
// "00000000000000000000000001000000" is ::1.
std::set<std::string> ListeningAddresses(uint16_t port) {
  std::set<std::string> found;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex) {
        found.insert(local.substr(0, colon));
      }
    }
  }
  return found;
}

TEST(BinaryServerTest, AnswersOnPort9900) {
  TempDir home;
  WriteTestFile(
      home / "documents/index/master.json",
      R"([{"id":"aaaaaaaaaaaa","category":"note","processed_at":"2025-03-04T17:05:09Z"}])");
  ServiceProcess service({{"HOME", home.path()}});
  ASSERT_TRUE(service.WaitForLog("API server starting on localhost:9900\n", kTimeout))
      << service.output();

  // The port is bound just after that line; try until it answers.
  std::optional<RawConnection> conn;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    conn.emplace();
    if (conn->Connect(kPort)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service.output();
    std::this_thread::sleep_for(10ms);
  }
  conn->Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> health = conn->Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health->Header("Access-Control-Allow-Origin"), "*");

  conn->Send("GET /search?q=NOTE HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<RawResponse> search = conn->Read();
  ASSERT_TRUE(search);
  EXPECT_EQ(search->body.rfind(R"({"count":1,"query":"NOTE","results":[{"id":"aaaaaaaaaaaa",)", 0),
            0u)
      << search->body;

  // Without TESSALY_ADDR, nobody but this machine can reach it.
  const std::set<std::string> loopback = {"0100007F", "00000000000000000000000001000000"};
  EXPECT_EQ(ListeningAddresses(kPort), loopback);
  EXPECT_EQ(service.output().find("Warning"), std::string::npos) << service.output();

  service.Stop(SIGTERM);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
}

TEST(BinaryServerTest, TakenPortEndsTheServiceWithStatusOne) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  // Connections of an earlier run may linger in TIME_WAIT on the port.
  const int reuse = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(blocker, 1), 0);

  TempDir home;
  ServiceProcess service({{"HOME", home.path()}});
  const std::optional<int> status = service.WaitExit(kTimeout);
  ::close(blocker);
  EXPECT_EQ(status, 1) << service.output();
  const std::string output = service.output();
  const size_t starting = output.find(": API server starting on localhost:9900\n");
  const size_t failed =
      output.find(": Server failed: listen tcp 127.0.0.1:9900: bind: address already in use\n");
  ASSERT_NE(starting, std::string::npos) << output;
  ASSERT_NE(failed, std::string::npos) << output;
  EXPECT_LT(starting, failed) << output;
  EXPECT_EQ(output.find("Shutting down..."), std::string::npos) << output;
}

}  // namespace
}  // namespace tessaly::testing
