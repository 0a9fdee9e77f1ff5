// The event hub, and the event stream of GET /events over real sockets: the
// news of documents and of the inbox reaches a listener, a listener that
// goes leaves the hub at once, and the stream keeps to the token and origin
// rules.
#include "api/events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/connection_threads.h"
#include "api/server.h"
#include "common/event_hub.h"
#include "processor/processor.h"
#include "tests/support/eventually.h"
#include "tests/support/open_processor.h"
#include "tests/support/raw_http.h"
#include "tests/support/scans.h"
#include "tests/support/temp_dir.h"
#include "watcher/watcher.h"

namespace tessaly::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using processor::DocumentChange;
using testing::Eventually;
using testing::PdfWith;
using testing::RawConnection;
using testing::RawResponse;
using testing::TempDir;
using testing::WriteTestFile;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::string DocumentText(const std::string& id, const std::string& change) {
  return "event: document\ndata: {\"id\":\"" + id + "\",\"change\":\"" + change + "\"}\n\n";
}

TEST(EventHubTest, QueuesForEachListenerCoalescesAndCutsOffOneThatFallsBehind) {
  EventHub hub;
  auto first = hub.Subscribe();
  auto second = hub.Subscribe();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(hub.ListenerCount(), 2u);
  EXPECT_FALSE(Readable((*first)->wakeFd()));

  const HubEvent doc{.name = "document", .data = "{\"id\":\"a\"}"};
  hub.Publish(doc);
  hub.Publish(doc);  // not coalesced: both go
  for (int i = 0; i < 3; ++i) hub.Publish(StatusEvent(), true);
  EXPECT_TRUE(Readable((*first)->wakeFd()));
  EXPECT_EQ((*first)->Take(), (std::vector<HubEvent>{doc, doc, StatusEvent()}));
  EXPECT_FALSE(Readable((*first)->wakeFd())) << "taking drains the wake descriptor";
  EXPECT_TRUE((*first)->Take().empty());
  // Once taken, the next status change is news again.
  hub.Publish(StatusEvent(), true);
  EXPECT_EQ((*first)->Take(), std::vector<HubEvent>{StatusEvent()});

  // `second` took nothing: it falls behind and is cut off, and stays
  // readable so that its listener sees it.
  for (size_t i = 0; i < kMaxWaitingEvents; ++i) hub.Publish(doc);
  EXPECT_TRUE((*first)->Take().size() == kMaxWaitingEvents && !(*first)->Lost());
  EXPECT_TRUE((*second)->Lost());
  EXPECT_TRUE((*second)->Take().empty());
  EXPECT_TRUE(Readable((*second)->wakeFd()));

  second->reset();
  EXPECT_EQ(hub.ListenerCount(), 1u);
  first->reset();
  EXPECT_EQ(hub.ListenerCount(), 0u);
  hub.Publish(doc);  // to nobody
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inbox);
    proc->SetObserver([this](const DocumentChange& change) { hub.Publish(DocumentEvent(change)); });
  }

  void TearDown() override {
    if (server) {
      server->Close();  // ends the streams too
      serving.join();
    }
    if (watcher) {
      watcher->Stop();
      EXPECT_EQ(watching.wait_for(10s), std::future_status::ready) << "Watch did not return";
    }
  }

  void Start(ServerSettings settings = {}, bool watch = false) {
    if (watch) {
      watcher::Settings watchSettings{.settlePause = 50ms};
      watchSettings.onStatusChange = [this] { hub.Publish(StatusEvent(), true); };
      auto made = watcher::New(proc.get(), inbox, watchSettings);
      ASSERT_TRUE(made) << made.error().text();
      watcher = std::move(*made);
      watching = std::async(std::launch::async, [this] { watcher->Watch(); });
    }
    settings.events = &hub;
    server = NewServer(proc.get(), std::move(settings), watcher.get());
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->Serve(); });
  }

  // Sends `method target` with `fields` on `conn` and reads the head.
  RawResponse Open(RawConnection& conn, const std::string& target, const std::string& fields = "",
                   const std::string& method = "GET") {
    EXPECT_TRUE(conn.Connect(server->port()));
    conn.Send(method + " " + target + " HTTP/1.1\r\nHost: localhost:" +
              std::to_string(server->port()) + "\r\n" + fields + "\r\n");
    return conn.Read(method == "HEAD").value_or(RawResponse{});
  }

  // Archives a new file with `text` through the processor; its ID.
  std::string Archive(const std::string& text) {
    const std::string path = home / ("scan-" + std::to_string(++files) + ".pdf");
    WriteTestFile(path, PdfWith(text));
    const Status done = proc->ProcessFile(path);
    EXPECT_TRUE(done) << done.error().text();
    for (const processor::DocumentRef& doc : proc->ListDocuments()) {
      if (doc->Filename == fs::path(path).filename().string()) return doc->ID;
    }
    ADD_FAILURE() << "no document for " << path;
    return "";
  }

  TempDir home;
  const std::string inbox = home / "inbox";
  EventHub hub;  // outlives the server and the watcher, which publish and stream it
  std::unique_ptr<processor::Processor> proc = testing::OpenProcessor(home.path());
  std::unique_ptr<watcher::Watcher> watcher;
  std::future<void> watching;
  std::unique_ptr<Server> server;
  std::thread serving;
  int files = 0;
};

TEST_F(EventsTest, AnswersWithAnOpenEventStream) {
  ServerSettings settings;
  settings.eventsKeepAlive = 100ms;
  Start(std::move(settings));
  RawConnection conn;
  const RawResponse head = Open(conn, "/events");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.Header("Connection"), "close");
  EXPECT_FALSE(head.Header("Content-Length"));
  // Silence is broken by a comment, which is how a gone client is noticed.
  EXPECT_EQ(conn.ReadUntil("\n\n", 5s), ": keep-alive\n\n");
  EXPECT_EQ(conn.ReadUntil("\n\n", 5s), ": keep-alive\n\n");

  // HEAD gets the head alone and no subscription; other methods are refused.
  RawConnection headOnly;
  const RawResponse headAnswer = Open(headOnly, "/events", "", "HEAD");
  EXPECT_EQ(headAnswer.Header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(headOnly.WaitClosed());
  RawConnection posted;
  EXPECT_EQ(Open(posted, "/events", "Content-Length: 0\r\n", "POST").statusLine,
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(hub.ListenerCount(), 1u);
}

TEST_F(EventsTest, DocumentsAddedChangedAndRemovedReachEveryListener) {
  Start();
  RawConnection first, second;
  Open(first, "/events");
  Open(second, "/events");
  ASSERT_EQ(hub.ListenerCount(), 2u);

  const std::string id = Archive("invoice");
  processor::DocumentEdit edit;
  edit.summary = "edited";
  ASSERT_TRUE(proc->EditDocument(id, edit));
  // Content archived already is no news.
  WriteTestFile(home / "again.pdf", PdfWith("invoice"));
  ASSERT_TRUE(proc->ProcessFile(home / "again.pdf"));
  ASSERT_TRUE(proc->DeleteDocument(id));
  ASSERT_TRUE(proc->RestoreDocument(id));

  for (RawConnection* conn : {&first, &second}) {
    EXPECT_EQ(conn->ReadUntil("\n\n"), DocumentText(id, "added"));
    EXPECT_EQ(conn->ReadUntil("\n\n"), DocumentText(id, "changed"));
    EXPECT_EQ(conn->ReadUntil("\n\n"), DocumentText(id, "removed"));
    EXPECT_EQ(conn->ReadUntil("\n\n"), DocumentText(id, "added"));
    EXPECT_TRUE(conn->StaysSilent(100ms));
  }
}

TEST_F(EventsTest, InboxStatusChangesAndItsDocumentsReachTheListener) {
  Start({}, /*watch=*/true);
  RawConnection conn;
  Open(conn, "/events");
  WriteTestFile(inbox + "/dropped.pdf", PdfWith("receipt"));

  // The status changes while the file waits and is analysed; its document
  // follows.
  const std::optional<std::string> first = conn.ReadUntil("\n\n");
  EXPECT_EQ(first, "event: status\ndata: {}\n\n");
  std::optional<std::string> text;
  while ((text = conn.ReadUntil("\n\n")) && text->starts_with("event: status")) {
  }
  ASSERT_EQ(proc->ListDocuments().size(), 1u);
  EXPECT_EQ(text, DocumentText(proc->ListDocuments()[0]->ID, "added"));
}

TEST_F(EventsTest, AListenerThatGoesLeavesTheHubAtOnce) {
  Start();
  RawConnection staying, leaving;
  Open(staying, "/events");
  Open(leaving, "/events");
  ASSERT_EQ(hub.ListenerCount(), 2u);

  // Noticed without waiting for a keep-alive comment (20 s away) or for news.
  leaving.Close();
  EXPECT_TRUE(Eventually(2s, [&] { return hub.ListenerCount() == 1; }));
  const std::string id = Archive("after");
  EXPECT_EQ(staying.ReadUntil("\n\n"), DocumentText(id, "added"));

  // One that closes while news waits for it goes as well.
  staying.Close();
  Archive("later");
  EXPECT_TRUE(Eventually(2s, [&] { return hub.ListenerCount() == 0; }));
}

size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A listener waits for news without a thread of its own: 2,000 of them add
// no more threads than the connections' pool holds, and each still gets the
// news and the keep-alive comments.
TEST_F(EventsTest, ListenersHoldNoThread) {
  constexpr size_t kListeners = 2000;
  // Both ends of every connection are in this process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t needed = 3 * kListeners + 256;  // and each listener's wake descriptor
  if (saved.rlim_max < needed) GTEST_SKIP() << "fewer than " << needed << " descriptors allowed";
  rlimit raised = saved;
  raised.rlim_cur = std::max(saved.rlim_cur, needed);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  ServerSettings settings;
  settings.eventsKeepAlive = 2s;
  Start(std::move(settings));
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> listeners;
  for (size_t i = 0; i < kListeners; ++i) {
    listeners.push_back(std::make_unique<RawConnection>());
    ASSERT_EQ(Open(*listeners.back(), "/events").statusLine, "HTTP/1.1 200 OK");
  }
  ASSERT_EQ(hub.ListenerCount(), kListeners);
  // A thread each would be 2,000 more: there are the pool's that served
  // the requests, and the feeds' one.
  EXPECT_LE(ThreadCount(), before + DefaultConnectionThreads() + 1);
  hub.Publish(StatusEvent());
  for (auto& listener : listeners) {
    // Opening them all may take longer than a keep-alive pause on a busy
    // machine, so the first listeners may have had a comment before the news.
    std::optional<std::string> message = listener->ReadUntil("\n\n");
    while (message == ": keep-alive\n\n") message = listener->ReadUntil("\n\n");
    EXPECT_EQ(message, "event: status\ndata: {}\n\n");
  }
  EXPECT_EQ(listeners.front()->ReadUntil("\n\n", 5s), ": keep-alive\n\n");
  listeners.clear();
  EXPECT_TRUE(Eventually(10s, [&] { return hub.ListenerCount() == 0; }));
  server->Close();
  serving.join();
  server.reset();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(EventsTest, TakesTheTokenFromTheQueryForThisRouteOnly) {
  ServerSettings settings;
  settings.token = "s3cret";
  Start(std::move(settings));
  struct Case {
    std::string target;
    std::string fields;
    std::string status;
  };
  const Case cases[] = {
      {"/events", "", "HTTP/1.1 401 Unauthorized"},
      {"/events?token=s3cret", "", "HTTP/1.1 200 OK"},
      {"/events?x=1&token=s3cret", "", "HTTP/1.1 200 OK"},
      {"/events?token=s3cre", "", "HTTP/1.1 401 Unauthorized"},
      {"/events?token=", "", "HTTP/1.1 401 Unauthorized"},
      {"/events?token=wrong", "Authorization: Bearer s3cret\r\n", "HTTP/1.1 200 OK"},
      {"/events", "Authorization: Bearer s3cret\r\n", "HTTP/1.1 200 OK"},
      {"/events", "Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized"},
      // Other routes take the header only.
      {"/docs?token=s3cret", "", "HTTP/1.1 401 Unauthorized"},
      {"/status?token=s3cret", "", "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.fields);
    RawConnection conn;
    EXPECT_EQ(Open(conn, c.target, c.fields).statusLine, c.status);
  }
}

TEST_F(EventsTest, RefusesPagesOfOtherOrigins) {
  Start();
  RawConnection conn;
  const RawResponse head = Open(conn, "/events", "Origin: http://example.org\r\n");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(hub.ListenerCount(), 0u);
}

TEST_F(EventsTest, CannotStreamWithoutAHub) {
  server = NewServer(proc.get());
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  serving = std::thread([this] { (void)server->Serve(); });
  RawConnection conn;
  EXPECT_EQ(Open(conn, "/events").statusLine, "HTTP/1.1 503 Service Unavailable");
}

}  // namespace
}  // namespace tessaly::api
