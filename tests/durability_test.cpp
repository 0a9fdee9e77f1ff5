// What survives a power cut: the service's file-system calls, recorded with
// strace while a file is dropped, another uploaded, then edited, deleted and
// restored, show every stored copy, record, folder and ledger row flushed
// before the index that names them is renamed into place, and each input
// removed only once that index's folder is flushed. A recorded run with one
// flush taken out must fail the same check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/sha256.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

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
    const uint16_t port = FreeLoopbackPort();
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
    ASSERT_TRUE(Eventually(kTimeout, [] {
      return !std::filesystem::exists(baseDir + "/inbox/bill.pdf");
    })) << service.output();

    std::optional<RawResponse> uploaded;
    ASSERT_TRUE(Eventually(kTimeout, [&] {
      uploaded =
          Exchange(port, UploadRequest(port, "till.png", "\x89PNG till IEND\xae\x42\x60\x82"));
      return uploaded.has_value();
    }));
    ASSERT_EQ(uploaded->statusLine, "HTTP/1.1 200 OK") << uploaded->body << service.output();

    // Then the changes of a kept archive: an edit that moves the bill's
    // record to another folder, the till into the trash and back.
    auto change = [port](const std::string& method, const std::string& target,
                         const std::string& body) {
      std::string request =
          method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + "Connection: close\r\n";
      if (!body.empty()) {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
      }
      std::optional<RawResponse> resp = Exchange(port, request + "\r\n" + body);
      return resp ? resp->statusLine : "";
    };
    const std::string bill = Sha256Hex("%PDF-1.4 bill\n%%EOF\n").substr(0, 12);
    const std::string till =
        Sha256Hex(std::string("\x89PNG till IEND\xae\x42\x60\x82")).substr(0, 12);
    EXPECT_EQ(change("PATCH", "/doc/" + bill, R"({"category":"tax","amount":"10 EUR"})"),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(change("DELETE", "/doc/" + till, ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(change("POST", "/trash/" + till + "/restore", "{}"), "HTTP/1.1 200 OK");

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

  // The recorded calls without the first (or the last) flush of `path`, or
  // of a temporary file beside it that replaces it (ReplaceFile).
  static std::vector<TracedCall> WithoutFlushOf(const std::string& path, bool last = false) {
    std::vector<TracedCall> fewer = *calls;
    const std::string temporary = path + std::string(kReplaceTempInfix);
    auto flushes = [&](const TracedCall& call) {
      return (call.name == "fsync" || call.name == "fdatasync") && call.paths.size() == 1 &&
             (call.paths[0] == path || call.paths[0].starts_with(temporary));
    };
    std::vector<TracedCall>::iterator it =
        last ? std::find_if(fewer.rbegin(), fewer.rend(), flushes).base()
             : std::find_if(fewer.begin(), fewer.end(), flushes);
    if (last && it != fewer.begin()) --it;
    if (it == fewer.end() || !flushes(*it)) {
      ADD_FAILURE() << "no flush of " << path << " was recorded";
      return fewer;
    }
    fewer.erase(it);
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

  // The run did what the check looks at: a journal line for each of the
  // five changes, an index rewritten at the stop, two inputs removed.
  int saves = 0, rewrites = 0, removals = 0;
  for (const TracedCall& call : *calls) {
    if (!call.ok) continue;
    if (call.name.starts_with("rename") && call.paths.size() == 2 &&
        call.paths[1] == baseDir + "/index/master.json") {
      ++rewrites;
    }
    if (call.name == "fdatasync" && call.paths.front() == baseDir + "/index/journal") ++saves;
    if (call.name.starts_with("unlink") && call.paths.front().starts_with(baseDir + "/inbox/")) {
      ++removals;
    }
  }
  EXPECT_GE(saves, 5);
  EXPECT_GE(rewrites, 1);
  EXPECT_GE(removals, 2);
}

TEST_F(DurabilityTest, AMissingFlushIsFound) {
  ASSERT_NE(calls, nullptr);
  const std::string bill = Sha256Hex("%PDF-1.4 bill\n%%EOF\n").substr(0, 12);
  const std::string till =
      Sha256Hex(std::string("\x89PNG till IEND\xae\x42\x60\x82")).substr(0, 12);
  const std::string storeCopy = baseDir + "/store/" + bill + ".pdf";
  const std::string record = baseDir + "/records/invoice/" + bill + ".md";
  const std::string movedRecord = baseDir + "/records/tax/" + bill + ".md";
  struct Case {
    std::string path;  // the flush taken out
    bool last;         // its last flush, else its first
    std::string breach;
  };
  const Case cases[] = {
      {storeCopy, false, storeCopy + " not flushed before a journal line was written"},
      {record, false, record + " not flushed before a journal line was written"},
      {baseDir + "/store", false, baseDir + "/store not flushed after"},
      {baseDir + "/records", false, baseDir + "/records not flushed after"},
      {baseDir + "/records/invoice", false, baseDir + "/records/invoice not flushed after"},
      {baseDir + "/index", false, " removed before the index's folder was flushed"},
      {baseDir + "/index/journal", false, " removed before the journal was flushed"},
      {baseDir + "/exports/expenses.csv", false, " removed before the ledger "},
      // The ledger's rows changed by the edit, the delete and the restore.
      {baseDir + "/index/ledger-pending", false,
       " removed before the ledger's pending rows were flushed"},
      {baseDir + "/exports/expenses.csv", true,
       baseDir + "/index/ledger-pending removed before the ledger "},
      // The edit's record in its new folder, and the restored copy back in the store.
      {movedRecord, false, movedRecord + " not flushed before a journal line was written"},
      {baseDir + "/records/tax", false, baseDir + "/records/tax not flushed after " + movedRecord},
      {baseDir + "/store", true,
       baseDir + "/store not flushed after " + baseDir + "/store/" + till + ".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> breaches =
        CommitOrderBreaches(WithoutFlushOf(c.path, c.last), baseDir);
    ASSERT_FALSE(breaches.empty());
    bool named = false;
    for (const std::string& breach : breaches) named |= breach.find(c.breach) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(breaches);
  }
}

// A call that another thread's cut in two is read whole, with its result,
// which strace pads into a column when it resumes.
TEST(SyscallTraceTest, ACallCutByAnotherThreadIsReadWhole) {
  const std::vector<TracedCall> calls = ReadTrace(
      "7  fsync(3</d/store/a.pdf> <unfinished ...>\n"
      "8  openat(AT_FDCWD</d>, \"/d/lib.so\", O_RDONLY|O_CLOEXEC) = 4</d/lib.so>\n"
      "7  <... fsync resumed>)              = 0\n"
      "7  rename(\"/d/x.tmp-1-0\", \"/d/x\") = -1 ENOENT (No such file or directory)\n");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "fsync");
  EXPECT_TRUE(calls[0].ok);
  EXPECT_EQ(calls[0].paths, std::vector<std::string>{"/d/store/a.pdf"});
  EXPECT_EQ(calls[0].started, 1u);
  EXPECT_EQ(calls[0].ended, 3u);
  EXPECT_EQ(calls[1].name, "openat");
  EXPECT_TRUE(calls[1].ok);
  EXPECT_FALSE(calls[2].ok);
}

}  // namespace
}  // namespace tessaly::testing
