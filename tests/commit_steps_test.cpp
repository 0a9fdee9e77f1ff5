// A commit cut off at each of its flushes: the service runs under strace,
// which kills it (SIGKILL) as it enters the first flush of one file or
// folder; then a normal start must find the archive whole. The document is
// catalogued once with its copy, record and ledger row, or its input is
// still in the inbox and is archived by that start; an edit is either in
// the index with its files or not at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kTimeout = 20s;
const std::string kBill = "%PDF-1.4 bill\n%%EOF\n";

// Where the service is killed: at the first flush of `killAt`, under the
// data root, while it archives the bill or, with `edit`, while it edits the
// bill archived before.
struct KillCase {
  std::string name;
  bool edit;
  std::string killAt;
};

std::vector<KillCase> KillCases() {
  const std::string id = IdOf(kBill);
  return {
      {"archive: the stored copy", false, "store/" + id + ".pdf"},
      {"archive: the store folder", false, "store"},
      {"archive: the records folder", false, "records"},
      {"archive: the category's records folder", false, "records/invoice"},
      {"archive: the index folder, for a new journal", false, "index"},
      {"archive: the journal line", false, "index/journal"},
      {"archive: the ledger", false, "exports/expenses.csv"},
      {"edit: the new category's records folder", true, "records/tax"},
      {"edit: the change mark's folder", true, "index/changes"},
      {"edit: the journal line", true, "index/journal"},
      {"edit: the ledger's folder, after it is replaced", true, "exports"},
  };
}

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// The case's name as a test name: its words run together, each capitalised.
std::string TestNameOf(const ::testing::TestParamInfo<KillCase>& info) {
  std::string name;
  bool wordStart = true;
  for (const char c : info.param.name) {
    if (c == '\'') continue;
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      wordStart = true;
    } else {
      name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      wordStart = false;
    }
  }
  return name;
}

// Each case is a test of its own, so that they run side by side.
class CommitStepsTest : public ::testing::TestWithParam<KillCase> {
 protected:
  CommitStepsTest() {
    analysis.SetHandler([](const RecordedRequest&) {
      CannedReply reply;
      reply.body = FakeAnalysisServer::ChatReply(
          R"({"category":"invoice","summary":"s","full_text":"t","is_expense":true,)"
          R"("amount":"9 EUR","vendor":"Power","date":"2025-01-03"})");
      return reply;
    });
  }

  std::string base() const { return home.path() + "/documents"; }

  // The service over the data root; under strace that kills it at the first
  // flush of `killAt`, when given.
  std::unique_ptr<ServiceProcess> Start(const std::optional<std::string>& killAt = {}) {
    std::vector<std::string> args = {TESSALY_TEST_SERVICE, "--analysis-url", analysis.url(),
                                     "--settle-ms", "50"};
    std::string binary = TESSALY_TEST_SERVICE;
    if (killAt) {
      args.insert(args.begin(),
                  {"-f", "-qq", "-o", "/dev/null", "-P", *killAt, "-e", "trace=fsync,fdatasync",
                   "-e", "inject=fsync,fdatasync:signal=KILL:when=1"});
      binary = "/usr/bin/strace";
    } else {
      args.erase(args.begin());
    }
    port = FreeLoopbackPort();
    auto service = std::make_unique<ServiceProcess>(
        ServiceProcess::Environment{{"HOME", home.path()},
                                    {"TESSALY_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"PATH", "/usr/bin:/bin"}},
        "", binary, args);
    EXPECT_TRUE(service->WaitForLog("Watching ~/documents/inbox/", kTimeout)) << service->output();
    return service;
  }

  // A connection to the service, once it takes one within the time-out;
  // -1 when it does not.
  int Connect() const {
    int connected = -1;
    Eventually(kTimeout, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        connected = fd;
        return true;
      }
      ::close(fd);
      return false;
    });
    return connected;
  }

  // The edit's status line; empty when the service ended before answering.
  std::string Edit(const std::string& id) {
    const int fd = Connect();
    if (fd < 0) return "";
    const std::string body = R"({"category":"tax","amount":"10 EUR"})";
    const std::string request = "PATCH /doc/" + id +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char piece[4096];
      for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) answer.append(piece, n);
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
  }

  FakeAnalysisServer analysis;
  TempDir home;
  uint16_t port = 0;
};

TEST_P(CommitStepsTest, KilledAtThisFlushTheNextStartFindsTheArchiveWhole) {
  const KillCase& c = GetParam();
  const std::string id = IdOf(kBill);
  bool answered = false;  // the edit was answered before the kill
  fs::create_directories(base() + "/inbox");
  if (c.edit) {
    auto service = Start();
    WriteTestFile(base() + "/inbox/bill.pdf", kBill);
    ASSERT_TRUE(Eventually(kTimeout, [&] { return !fs::exists(base() + "/inbox/bill.pdf"); }))
        << service->output();
    service->Stop(SIGTERM);
    ASSERT_EQ(service->WaitExit(kTimeout), 0) << service->output();
  }
  {
    auto traced = Start(base() + "/" + c.killAt);
    if (c.edit) {
      answered = Edit(id) == "HTTP/1.1 200 OK";
    } else {
      WriteTestFile(base() + "/inbox/bill.pdf", kBill);
    }
    const std::optional<int> status = traced->WaitExit(kTimeout);
    ASSERT_TRUE(status.has_value()) << "not killed: " << traced->output();
    EXPECT_NE(*status, 0) << traced->output();
  }
  // The next start settles what the kill left.
  auto service = Start();
  ASSERT_TRUE(Eventually(kTimeout, [&] {
    return !fs::exists(base() + "/inbox/bill.pdf") &&
           (!fs::exists(base() + "/index/changes") || fs::is_empty(base() + "/index/changes"));
  })) << service->output();
  service->Stop(SIGTERM);
  ASSERT_EQ(service->WaitExit(kTimeout), 0) << service->output();

  const ArchiveState disk = ReadArchive(base());
  EXPECT_EQ(ExpectConsistent(disk, c.name), 0);
  ASSERT_NE(disk.Find(id), nullptr);
  EXPECT_EQ(disk.index.size(), 1u);
  EXPECT_EQ(disk.RowsFor(id), 1u);
  const std::string category = disk.Find(id)->Category;
  if (c.edit) {
    EXPECT_TRUE(category == (answered ? "tax" : "invoice") || (!answered && category == "tax"))
        << category;
  } else {
    EXPECT_EQ(category, "invoice");
  }
  for (const auto& entry : fs::recursive_directory_iterator(base())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(EachFlush, CommitStepsTest, ::testing::ValuesIn(KillCases()), TestNameOf);

}  // namespace
}  // namespace tessaly::testing
