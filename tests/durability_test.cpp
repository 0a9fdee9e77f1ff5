// What survives a power cut: the service's file-system calls, recorded with
// strace while a file is dropped and another uploaded, show every stored copy,
// record, folder and ledger row flushed before the index that names them is
// renamed into place, and each input removed only once that index's folder is
// flushed. A recorded run with one flush taken out must fail the same check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string UploadRequest(uint16_t port, const std::string& filename, const std::string& content) {
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           filename + "\"\r\n\r\n" + content + "\r\n--B--\r\n";
  return "POST /ingest HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One recorded run of the service over a fresh data root: a drop and an
// upload, both expenses in new categories, archived one after the other.
class DurabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    analysis = new FakeAnalysisServer;
    analysis->SetHandler([](const RecordedRequest& req) {
      const bool receipt = req.body.find("image/png") != std::string::npos;
      CannedReply reply;
      reply.body = FakeAnalysisServer::ChatReply(
          receipt ? R"({"category":"receipt","summary":"s","full_text":"t","is_expense":true,)"
                    R"("amount":"$3","vendor":"Shop","date":"2025-01-02"})"
                  : R"({"category":"invoice","summary":"s","full_text":"t","is_expense":true,)"
                    R"("amount":"9 EUR","vendor":"Power","date":"2025-01-03"})");
      return reply;
    });
    home = new TempDir;
    baseDir = home->path() + "/documents";
    const std::string tracePath = home->path() + "/trace.txt";
    const uint16_t port = FreePort();
    std::vector<std::string> args = StraceArgs(tracePath);
    for (std::string arg : {std::string(TESSALY_TEST_SERVICE), std::string("--analysis-url"),
                            analysis->url(), std::string("--settle-ms"), std::string("50")}) {
      args.push_back(arg);
    }
    ServiceProcess service({{"HOME", home->path()},
                            {"TESSALY_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"PATH", "/usr/bin:/bin"}},
                           "", "/usr/bin/strace", args);
    ASSERT_TRUE(service.WaitForLog("Watching ~/documents/inbox/", kTimeout)) << service.output();

    WriteTestFile(baseDir + "/inbox/bill.pdf", "%PDF-1.4 bill\n%%EOF\n");
    ASSERT_TRUE(Eventually([] { return !std::filesystem::exists(baseDir + "/inbox/bill.pdf"); }))
        << service.output();

    std::optional<RawResponse> uploaded;
    ASSERT_TRUE(Eventually([&] {
      uploaded =
          Exchange(port, UploadRequest(port, "till.png", "\x89PNG till IEND\xae\x42\x60\x82"));
      return uploaded.has_value();
    }));
    ASSERT_EQ(uploaded->statusLine, "HTTP/1.1 200 OK") << uploaded->body << service.output();

    // The traced service is strace's child: the trace's first line names it.
    const std::string trace = ReadTestFile(tracePath);
    ::kill(std::atoi(trace.c_str()), SIGTERM);
    ASSERT_EQ(service.WaitExit(kTimeout), 0) << service.output();
    calls = new std::vector<TracedCall>(ReadTrace(ReadTestFile(tracePath)));
  }

  static void TearDownTestSuite() {
    delete calls;
    delete home;
    delete analysis;
  }

  // The recorded calls without the first flush of `path`, or of a temporary
  // file beside it that replaces it (ReplaceFile).
  static std::vector<TracedCall> WithoutFlushOf(const std::string& path) {
    std::vector<TracedCall> fewer = *calls;
    const std::string temporary = path + std::string(kReplaceTempInfix);
    for (auto it = fewer.begin(); it != fewer.end(); ++it) {
      if ((it->name == "fsync" || it->name == "fdatasync") && it->paths.size() == 1 &&
          (it->paths[0] == path || it->paths[0].starts_with(temporary))) {
        fewer.erase(it);
        return fewer;
      }
    }
    ADD_FAILURE() << "no flush of " << path << " was recorded";
    return fewer;
  }

  static FakeAnalysisServer* analysis;
  static TempDir* home;
  static std::string baseDir;
  static std::vector<TracedCall>* calls;
};

FakeAnalysisServer* DurabilityTest::analysis = nullptr;
TempDir* DurabilityTest::home = nullptr;
std::string DurabilityTest::baseDir;
std::vector<TracedCall>* DurabilityTest::calls = nullptr;

TEST_F(DurabilityTest, EverythingAnIndexNamesIsFlushedBeforeItAndInputsGoAfter) {
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(CommitOrderBreaches(*calls, baseDir), std::vector<std::string>{});

  // The run did what the check looks at: two saves, two inputs removed.
  int saves = 0, removals = 0;
  for (const TracedCall& call : *calls) {
    if (!call.ok) continue;
    if (call.name.starts_with("rename") && call.paths.size() == 2 &&
        call.paths[1] == baseDir + "/index/master.json") {
      ++saves;
    }
    if (call.name.starts_with("unlink") && call.paths.front().starts_with(baseDir + "/inbox/")) {
      ++removals;
    }
  }
  EXPECT_GE(saves, 2);
  EXPECT_GE(removals, 2);
}

TEST_F(DurabilityTest, AMissingFlushIsFound) {
  ASSERT_NE(calls, nullptr);
  struct Case {
    std::string path;  // the flush taken out
    std::string breach;
  };
  std::string storeCopy, record;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir + "/store")) {
    if (entry.path().extension() == ".pdf") storeCopy = entry.path();
  }
  for (const auto& entry : std::filesystem::directory_iterator(baseDir + "/records/invoice")) {
    record = entry.path();
  }
  const Case cases[] = {
      {storeCopy, storeCopy + " not flushed before the index was renamed into place"},
      {record, record + " not flushed before the index was renamed into place"},
      {baseDir + "/store", baseDir + "/store not flushed after"},
      {baseDir + "/records", baseDir + "/records not flushed after"},
      {baseDir + "/records/invoice", baseDir + "/records/invoice not flushed after"},
      {baseDir + "/index", " removed before the index's folder was flushed"},
      {baseDir + "/exports/expenses.csv", " removed before the ledger "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> breaches = CommitOrderBreaches(WithoutFlushOf(c.path), baseDir);
    ASSERT_FALSE(breaches.empty());
    bool named = false;
    for (const std::string& breach : breaches) named |= breach.find(c.breach) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(breaches);
  }
}

}  // namespace
}  // namespace tessaly::testing
