// The whole service killed at random moments while several clients upload
// and drop documents, others edit, analyse again, delete and restore them,
// one at a time and many at once (a bulk change all of whose documents carry
// its tag afterwards, or none),
// and one moves refused inbox files into the trash and back: after every
// restart and at the end, nothing that was acknowledged or dropped is lost
// (it is archived, or whole in the trash), nothing is archived or exported
// twice, each document's record and ledger row say what its entry says, each
// refused file lies once in the inbox or once in the trash, and no temporary
// file is left; once with the loopback stand-in for the analysis, once with
// the built-in analysis reading real papers.
//
// The size comes from TESSALY_CRASH_KILLS and TESSALY_CRASH_DOCUMENTS (at
// least 20 kills and 200 documents); scripts/crash.sh runs a larger one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "processor/archive_files.h"
#include "processor/inbox_trash.h"
#include "processor/record.h"
#include "processor/store.h"
#include "processor/trash.h"
#include "tests/support/archive_state.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/papers.h"
#include "tests/support/raw_http.h"
#include "tests/support/scans.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kBoundary[] = "CrashBoundary";

int EnvNumber(const char* name, int fallback, int least) {
  const char* value = std::getenv(name);
  const int n = value ? std::atoi(value) : fallback;
  return n < least ? least : n;
}

// Sends `request` to 127.0.0.1:`port` on a connection of its own and returns
// the status code of the answer, or nothing when there was none (the service
// is down or was killed meanwhile). Unlike the tests' raw client, a failure
// here is expected and not a test failure.
std::optional<int> Send(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<int> status;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; sent == request.size() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<size_t>(n));
      // Only the status line and a whole head are needed.
      if (reply.find("\r\n\r\n") != std::string::npos) break;
    }
    if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 &&
        reply.find("\r\n\r\n") != std::string::npos) {
      status = std::atoi(reply.substr(9, 3).c_str());
    }
  }
  ::close(fd);
  return status;
}

std::string UploadRequest(const std::string& name, const std::string& content) {
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
  return "POST /ingest HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
         "multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class BinaryCrashTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(inbox());
    fs::create_directories(home / "outside");
    fs::create_directories(tmp);
    fake.SetHandler([](const RecordedRequest& request) {
      // Any moment of a run can be the one the kill hits.
      thread_local std::mt19937 random(std::random_device{}());
      const bool expense = std::hash<std::string>{}(request.body) % 2 == 0;
      // A second analysis of a file may put it into another category.
      const std::string category = random() % 2 ? "receipt" : "invoice";
      CannedReply reply{.body = FakeAnalysisServer::ChatReply(
                            R"({"category":")" + category + R"(","summary":"s, \"q\"\nline",)" +
                            R"("is_expense":)" + (expense ? "true" : "false") +
                            R"(,"amount":"1,5","vendor":"V"})"),
                        .delay = std::chrono::milliseconds(random() % 40)};
      return reply;
    });
  }

  std::string base() const { return home / "documents"; }
  std::string inbox() const { return base() + "/inbox"; }

  // Kills the service at random moments while clients work, and checks the
  // data root after each restart and at the end.
  void KillAtRandomMoments();

  // The content of document `i`: a stand-in PDF for the loopback analysis, a
  // real paper of text for the built-in one.
  std::string Content(int i, unsigned random) {
    if (!builtin) return PdfWith("document " + std::to_string(i) + " " + std::to_string(random));
    const std::vector<std::string> kinds = PaperKinds();
    const char* const languages[] = {"en", "de", "fr"};
    const Paper paper = MakePaper(kinds[i % kinds.size()], languages[i % 3], PaperForm::kTextPdf,
                                  static_cast<unsigned>(i) * 7919 + random % 1000);
    const std::string path = home / ("paper-" + std::to_string(i) + ".pdf");
    EXPECT_TRUE(WritePaper(paper, path));
    std::string content = ReadTestFile(path);
    fs::remove(path);
    return content;
  }

  void StartService() {
    ServiceProcess::Environment env{{"HOME", home.path()},
                                    {"TMPDIR", tmp},
                                    {"PATH", "/usr/bin:/bin"},
                                    {"TESSALY_ADDR", "127.0.0.1:" + std::to_string(port)}};
    if (builtin) env["TESSALY_ANALYSIS"] = "builtin";
    service = std::make_unique<ServiceProcess>(
        env, "", TESSALY_TEST_SERVICE,
        std::vector<std::string>{"--analysis-url", fake.url(), "--settle-ms", "100",
                                 "--stillness-ms", "200", "--retry-pause-ms", "200"});
    const auto deadline = Clock::now() + 10s;
    while (Send(port, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n") !=
           200) {
      ASSERT_LT(Clock::now(), deadline) << service->output();
      std::this_thread::sleep_for(10ms);
    }
  }

  void Kill() {
    service->Signal(SIGKILL);
    ASSERT_EQ(service->WaitExit(10s), 128 + SIGKILL);
    service.reset();
  }

  // Waits until the service has nothing left to take from the inbox.
  void WaitIdle() {
    const auto deadline = Clock::now() + 15s;
    for (;;) {
      bool pending = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(inbox(), ec)) {
        pending |= entry.path().extension() == ".pdf" || entry.path().filename().string()[0] == '.';
      }
      // The ledger follows once changes have rested.
      const bool lagging = fs::exists(base() + "/index/ledger-pending", ec);
      if (!pending && !lagging) break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << (pending ? "the inbox did not empty" : "the ledger did not follow");
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Checks the rules that hold for the data root at rest and counts what is
  // lost and doubled.
  void Check(const std::string& when) {
    const ArchiveState disk = ReadArchive(base());
    ExpectConsistent(disk, when);
    std::map<std::string, int> timesIndexed;
    for (const auto& doc : disk.index) ++timesIndexed[doc.ID];
    int doubledNow = 0;
    for (const auto& [id, n] : timesIndexed) doubledNow += n - 1;
    for (const auto& [id, n] : [&] {
           std::map<std::string, int> rows;
           for (const CsvRow& row : disk.ledgerRows) ++rows[row.at(0)];
           return rows;
         }()) {
      doubledNow += n > 1 ? n - 1 : 0;
    }
    // Nothing is left behind that no document names: the restart removes the
    // copy and record of an upload cut off before its document was catalogued.
    std::set<std::string> named;
    for (const auto& doc : disk.index) {
      named.insert(processor::StoredCopy(base(), doc));
      named.insert(processor::RecordLocation(base(), doc));
    }
    for (const auto& files :
         {processor::ListStoredCopies(base()), processor::ListRecords(base())}) {
      for (const processor::ArchivedFile& file : files) {
        EXPECT_TRUE(named.contains(file.path) || fs::exists(base() + "/trash/" + file.id))
            << when << ": nothing names " << file.path;
      }
    }
    // Each document's record and ledger row say what its entry says.
    std::error_code ec;
    for (const auto& doc : disk.index) {
      if (fs::exists(doc.RecordPath, ec)) {
        EXPECT_EQ(ReadTestFile(doc.RecordPath), processor::RecordText(doc)) << when;
      }
      for (const CsvRow& row : disk.ledgerRows) {
        if (row.at(0) != doc.ID) continue;
        EXPECT_EQ(row, (CsvRow{doc.ID, doc.Date, doc.Vendor, doc.Amount, doc.Category, doc.Summary,
                               doc.PDFPath}))
            << when;
      }
    }
    // A deleted document is whole in the trash, and only there.
    const processor::Trash trash(base() + "/trash");
    std::set<std::string> trashed;
    for (const processor::TrashEntry& entry : trash.List()) {
      const std::string& id = entry.doc->ID;
      trashed.insert(id);
      EXPECT_EQ(disk.Find(id), nullptr) << when << ": " << id << " archived and in the trash";
      const std::string copy = trash.CopyOf(id, ".pdf");
      if (!fs::exists(copy, ec) || Sha256Hex(ReadTestFile(copy)) != entry.doc->Hash) {
        ADD_FAILURE() << when << ": the trashed copy of " << id << " is missing or not its content";
      }
      EXPECT_EQ(ReadTestFile(trash.RecordOf(id)), processor::RecordText(*entry.doc)) << when;
      if (disk.Find(id) == nullptr) {
        EXPECT_FALSE(fs::exists(entry.doc->PDFPath, ec)) << when << ": " << id;
        EXPECT_FALSE(fs::exists(processor::RecordLocation(base(), *entry.doc), ec)) << when;
      }
    }
    int lostNow = 0;
    std::lock_guard lock(mu);
    // A bulk change is all there or not at all: its tag on every one of its
    // documents, archived or trashed, or on none.
    bulkWhole = 0;
    for (const auto& [tag, ids] : bulkTags) {
      size_t carrying = 0;
      auto carries = [&tag](const processor::Document& doc) {
        return std::find(doc.Tags.begin(), doc.Tags.end(), tag) != doc.Tags.end();
      };
      for (const std::string& id : ids) {
        const processor::Document* doc = disk.Find(id);
        if (doc != nullptr && carries(*doc)) ++carrying;
        if (doc == nullptr) {
          for (const processor::TrashEntry& entry : trash.List()) {
            if (entry.doc->ID == id && carries(*entry.doc)) ++carrying;
          }
        }
      }
      if (carrying == ids.size()) ++bulkWhole;
      EXPECT_TRUE(carrying == 0 || carrying == ids.size())
          << when << ": " << carrying << " of the " << ids.size() << " documents carry " << tag;
    }
    // Each refused file once in the inbox or once in the trash, never in
    // neither nor in both; no entry without its file.
    std::map<std::string, int> places;
    for (const auto& entry : fs::directory_iterator(inbox(), ec)) {
      if (entry.path().extension() == ".txt") ++places[ReadTestFile(entry.path())];
    }
    for (const auto& entry : fs::directory_iterator(base() + "/trash", ec)) {
      if (!processor::IsInboxTrashId(entry.path().filename().string())) continue;
      EXPECT_TRUE(fs::exists(entry.path() / "entry.json", ec)) << when << ": " << entry.path();
      if (fs::exists(entry.path() / "file", ec)) {
        ++places[ReadTestFile(entry.path() / "file")];
      } else {
        ADD_FAILURE() << when << ": a trash entry without its file: " << entry.path();
      }
    }
    const processor::InboxTrash inboxTrash(inbox(), base() + "/trash");
    EXPECT_EQ(inboxTrash.List().size(),
              static_cast<size_t>(std::count_if(fs::directory_iterator(base() + "/trash", ec), {},
                                                [](const fs::directory_entry& entry) {
                                                  return processor::IsInboxTrashId(
                                                      entry.path().filename().string());
                                                })))
        << when;
    for (const auto& [name, content] : refused) {
      if (places[content] != 1) {
        ++lostNow;
        ADD_FAILURE() << when << ": refused file " << name << " is in " << places[content]
                      << " places";
      }
    }
    for (const std::string& content : answered) {
      if (disk.Find(IdOf(content)) == nullptr && !trashed.contains(IdOf(content))) {
        ++lostNow;
        ADD_FAILURE() << when
                      << ": answered upload neither catalogued nor in the trash: " << content;
      }
    }
    for (const auto& [name, content] : dropped) {
      if (disk.Find(IdOf(content)) == nullptr && !trashed.contains(IdOf(content)) &&
          !disk.inbox.contains(name)) {
        ++lostNow;
        ADD_FAILURE() << when << ": dropped file neither catalogued nor in the inbox: " << name;
      }
    }
    for (const std::string& name : disk.inbox) {
      EXPECT_FALSE(name.starts_with(".tessaly-upload-")) << when << ": " << name;
    }
    for (const auto& entry : fs::directory_iterator(base() + "/index", ec)) {
      // A change cut off is settled at the start: no mark is left.
      if (entry.path().filename() == "changes" && fs::is_empty(entry.path(), ec)) continue;
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "master.json" || name == "journal") << when << ": " << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(base(), ec)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << when << ": " << entry.path();
      EXPECT_FALSE(name.starts_with(".purge-")) << when << ": " << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
      ADD_FAILURE() << when << ": temporary file left: " << entry.path();
    }
    lost = std::max(lost, lostNow);
    doubled = std::max(doubled, doubledNow);
  }

  TempDir home;
  const std::string tmp = home / "tmp";
  FakeAnalysisServer fake;
  // Each start listens here, not on the service's own port, so that the
  // crash tests run beside the tests that use that one.
  const uint16_t port = FreeLoopbackPort();
  bool builtin = false;  // the built-in analysis reads the papers, not the stand-in
  std::unique_ptr<ServiceProcess> service;

  std::mutex mu;
  std::vector<std::string> answered;           // uploads answered 200; guarded by mu
  std::map<std::string, std::string> dropped;  // name -> content; guarded by mu
  std::map<std::string, std::string> refused;  // name -> content; guarded by mu
  // The tag of each bulk change sent, with the documents it named; guarded by mu.
  std::map<std::string, std::set<std::string>> bulkTags;
  size_t bulkWhole = 0;  // of those, the ones all there at the last check; guarded by mu
  int lost = 0, doubled = 0;
};

void BinaryCrashTest::KillAtRandomMoments() {
  const int kills = EnvNumber("TESSALY_CRASH_KILLS", 20, 20);
  const int documents = EnvNumber("TESSALY_CRASH_DOCUMENTS", 220, 200);
  constexpr int kUploaders = 4, kDroppers = 2, kChangers = 2;

  std::atomic<int> next = 0;  // the next document to send
  std::atomic<bool> running = false;
  std::atomic<bool> done = false;
  std::atomic<int> busy = 0;  // workers between taking a document and being done with it
  std::atomic<int> uploads = 0, drops = 0, changes = 0, changed = 0;

  // Changes an uploaded document: an edit, a second analysis, a delete, or
  // a restore from the trash.
  auto changer = [&](unsigned seed) {
    std::mt19937 random(seed);
    const std::string head = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    const std::string json = "Content-Type: application/json\r\nContent-Length: ";
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 100));
      ++busy;
      std::string id;
      std::vector<std::string> many;  // for a bulk change: 2 to 5 of them
      {
        std::lock_guard lock(mu);
        if (running && !answered.empty()) {
          id = IdOf(answered[random() % answered.size()]);
          for (size_t n = 2 + random() % 4; many.size() < n;) {
            many.push_back(IdOf(answered[random() % answered.size()]));
          }
        }
      }
      if (id.empty()) {
        --busy;
        continue;
      }
      std::string ids;
      for (const std::string& one : many) ids += (ids.empty() ? "\"" : ",\"") + one + "\"";
      auto bulk = [&](const std::string& rest) {
        const std::string body = R"({"ids":[)" + ids + "]," + rest + "}";
        return "POST /docs/bulk" + head + json + std::to_string(body.size()) + "\r\n\r\n" + body;
      };
      std::string request;
      switch (random() % 8) {
        case 0: {
          const std::string body = R"({"summary":"edited )" + std::to_string(random() % 1000) +
                                   R"(, \"q\"","amount":")" + std::to_string(random() % 100) +
                                   R"(","category":")" + (random() % 2 ? "tax" : "receipt") +
                                   R"(","is_expense":)" + (random() % 2 ? "true" : "false") + "}";
          request =
              "PATCH /doc/" + id + head + json + std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        }
        case 1:
          request = "POST /doc/" + id + "/analyze" + head + json + "2\r\n\r\n{}";
          break;
        case 2:
          request = "DELETE /doc/" + id + head + "\r\n";
          break;
        case 3:
          request = "POST /trash/" + id + "/restore" + head + json + "2\r\n\r\n{}";
          break;
        case 4: {
          // Each bulk tag names its change: all of its documents carry it, or none.
          std::lock_guard lock(mu);
          const std::string tag = "bulk-" + std::to_string(bulkTags.size());
          bulkTags[tag] = {many.begin(), many.end()};
          request = bulk(R"("action":"add_tags","tags":[")" + tag + R"("])");
          break;
        }
        case 5:
          request = bulk(std::string(R"("action":"set_category","category":")") +
                         (random() % 2 ? "bulk" : "receipt") + "\"");
          break;
        case 6:
          request = bulk(R"("action":"delete")");
          break;
        default:
          request = bulk(R"("action":"restore")");
          break;
      }
      ++changes;
      const std::optional<int> status = Send(port, request);
      if (status == 200) ++changed;
      // Another change may come first (404, 409); no step may fail.
      if (status) {
        EXPECT_NE(*status, 500) << request;
      }
      --busy;
    }
  };

  // Drops files that the service refuses, moves them into the trash and
  // restores them.
  std::atomic<int> trashMoves = 0;
  auto trasher = [&](unsigned seed) {
    std::mt19937 random(seed);
    const std::string head = " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    int made = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 60));
      ++busy;
      if (!running) {
        --busy;
        continue;
      }
      std::string request;
      const unsigned what = random() % 5;
      if (what == 0 || made == 0) {
        const std::string name = "note" + std::to_string(made++) + ".txt";
        const std::string content = name + " " + std::to_string(random());
        {
          std::lock_guard lock(mu);
          refused[name] = content;
        }
        WriteTestFile(inbox() + "/" + name, content);
      } else if (what <= 2) {
        request = "DELETE /inbox/note" + std::to_string(random() % made) + ".txt" + head + "\r\n";
      } else {
        std::vector<std::string> ids;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base() + "/trash", ec)) {
          const std::string id = entry.path().filename().string();
          if (processor::IsInboxTrashId(id)) ids.push_back(id);
        }
        if (!ids.empty()) {
          request = "POST /trash/" + ids[random() % ids.size()] + "/restore" + head +
                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        }
      }
      if (!request.empty()) {
        ++trashMoves;
        const std::optional<int> status = Send(port, request);
        // The file may be gone already (404); no move may fail.
        if (status) {
          EXPECT_NE(*status, 500) << request;
        }
      }
      --busy;
    }
  };

  auto worker = [&](bool uploader, unsigned seed) {
    std::mt19937 random(seed);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
      ++busy;
      const int i = running ? next++ : documents;
      if (i >= documents) {
        --busy;
        continue;
      }
      const std::string content = Content(i, random());
      const std::string name = "doc" + std::to_string(i) + ".pdf";
      if (uploader) {
        ++uploads;
        if (Send(port, UploadRequest(name, content)) == 200) {
          std::lock_guard lock(mu);
          answered.push_back(content);
        }
      } else {
        ++drops;
        const std::string path = inbox() + "/" + name;
        {
          std::lock_guard lock(mu);
          dropped[name] = content;
        }
        if (random() % 2 == 0) {
          WriteTestFile(home / ("outside/" + name), content);
          fs::rename(home / ("outside/" + name), path);
        } else {
          WriteTestFile(path, content);
        }
      }
      --busy;
    }
  };
  // Holds the clients still, so that the data root can be looked at at rest.
  auto pauseClients = [&] {
    running = false;
    while (busy > 0) std::this_thread::sleep_for(5ms);
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kUploaders + kDroppers; ++i) workers.emplace_back(worker, i < kUploaders, i);
  for (int i = 0; i < kChangers; ++i) workers.emplace_back(changer, 100 + i);
  workers.emplace_back(trasher, 200);

  std::mt19937 random(std::random_device{}());
  int killed = 0;
  StartService();
  while (killed < kills || next < documents) {
    running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    if (killed < kills) {
      Kill();
      ++killed;
      pauseClients();
      StartService();
      WaitIdle();
      Check("after kill " + std::to_string(killed));
    }
  }
  pauseClients();
  done = true;
  for (auto& w : workers) w.join();
  WaitIdle();
  Check("at the end");
  service->Stop(SIGTERM);
  EXPECT_EQ(service->WaitExit(10s), 0);

  const ArchiveState disk = ReadArchive(base());
  std::printf(
      "crash test: kills %d, documents %d (uploads %d, answered %zu; drops %d; changes %d, "
      "done %d; bulk tags sent %zu, all there %zu; refused files %zu, moved to or from the trash "
      "%d), catalogued %zu, ledger rows %zu, lost %d, doubled %d\n",
      killed, documents, uploads.load(), answered.size(), drops.load(), changes.load(),
      changed.load(), bulkTags.size(), bulkWhole, refused.size(), trashMoves.load(),
      disk.index.size(), disk.ledgerRows.size(), lost, doubled);
  EXPECT_GE(killed, 20);
  EXPECT_GT(changed, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

TEST_F(BinaryCrashTest, KilledAtRandomMomentsTheServiceLosesAndDoublesNothing) {
  KillAtRandomMoments();
}

// The same with the built-in analysis reading real papers, which it learns
// from as they come and at each start.
TEST_F(BinaryCrashTest, WithTheBuiltinAnalysisKilledAtRandomMomentsItLosesAndDoublesNothing) {
  builtin = true;
  KillAtRandomMoments();
}

TEST_F(BinaryCrashTest, UploadCutOffLeavesNothingForTheNextStart) {
  struct Case {
    std::string name;
    // Sends an upload on `fd` and returns once the service is at the moment
    // to be killed.
    std::function<void(BinaryCrashTest&, int fd)> cutOff;
  };
  auto anyEntry = [](const std::string& dir, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().starts_with(prefix) &&
          fs::file_size(entry.path(), ec) > 0) {
        return true;
      }
    }
    return false;
  };
  const Case cases[] = {
      {"while the body arrives",
       [&](BinaryCrashTest& t, int fd) {
         // Cut off while its content is being written into the inbox.
         const std::string content(60 << 20, 'b');
         const std::string request = UploadRequest("big.pdf", content);
         const size_t part = request.size() - (4 << 20);
         for (size_t sent = 0; sent < part;) {
           const ssize_t n = ::send(fd, request.data() + sent, part - sent, MSG_NOSIGNAL);
           ASSERT_GT(n, 0);
           sent += static_cast<size_t>(n);
         }
         const auto deadline = Clock::now() + 20s;
         while (!anyEntry(t.inbox(), ".tessaly-upload-")) {
           ASSERT_LT(Clock::now(), deadline) << "no upload file";
           std::this_thread::sleep_for(10ms);
         }
       }},
      {"while it is analysed",
       [&](BinaryCrashTest& t, int fd) {
         t.fake.ReplyWith({.body = FakeAnalysisServer::ChatReply("{}"), .delay = 5s});
         const std::string request = UploadRequest("scan.pdf", "%PDF-1.4 cut off");
         ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(request.size()));
         const auto deadline = Clock::now() + 20s;
         while (t.fake.requestCount() == 0 || !anyEntry(t.inbox(), ".tessaly-upload-")) {
           ASSERT_LT(Clock::now(), deadline) << "the upload was not saved";
           std::this_thread::sleep_for(10ms);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    c.cutOff(*this, fd);
    Kill();
    ::close(fd);

    fake.ReplyWith(FakeAnalysisServer::DefaultReply());
    const size_t requests = fake.requestCount();
    StartService();
    std::this_thread::sleep_for(1s);  // longer than the watcher's stillness here
    const std::string output = service->output();
    EXPECT_NE(output.find("Removed leftover temporary file "), std::string::npos) << output;
    EXPECT_EQ(output.find("Processing: "), std::string::npos) << output;
    EXPECT_EQ(fake.requestCount(), requests);
    const ArchiveState disk = ReadArchive(base());
    EXPECT_TRUE(disk.inbox.empty());
    EXPECT_TRUE(disk.index.empty());
    EXPECT_TRUE(fs::is_empty(tmp));
    Kill();
  }
}

}  // namespace
}  // namespace tessaly::testing
