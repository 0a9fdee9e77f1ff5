// The service's work on the inbox over HTTP: GET /status for a file in each
// state, trying failed files again, and removing refused and failed ones,
// with a real watcher over a real inbox, a real server on loopback and the
// loopback analysis stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "api/server.h"
#include "common/sha256.h"
#include "common/timestamp.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/page_files.h"
#include "tests/support/raw_http.h"
#include "tests/support/scans.h"
#include "tests/support/temp_dir.h"
#include "watcher/watcher.h"

namespace tessaly::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::CannedReply;
using testing::Eventually;
using testing::FakeAnalysisServer;
using testing::PdfWith;
using testing::RawResponse;
using testing::TempDir;
using testing::WriteTestFile;

// Seconds from now to the RFC 3339 time `text`; nothing when it is none.
std::optional<double> SecondsUntil(const json::value& text) {
  // Null and other kinds of value give nothing here, so a field of the status can be passed in
  // without a look at its type first.
  if (!text.is_string()) return std::nullopt;
  const std::optional<Timestamp> t = ParseRFC3339(std::string(text.as_string()));
  if (!t) return std::nullopt;
  // The parsed time keeps its whole seconds and its fraction apart, so both are added up before
  // the difference is taken. A time in the past gives a negative number, which the check of
  // `since` relies on.
  const auto at = std::chrono::system_clock::time_point(t->seconds) + t->subseconds;
  return std::chrono::duration<double>(at - std::chrono::system_clock::now()).count();
}

// Opens a processor over a fresh directory for each test. The watcher and the server wait for
// Start(), so that a test can first lay files in the inbox, or put another processor in place of
// `proc`; Start() hands out the raw pointer, so `proc` must not be replaced after it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(inbox); }

  // The server goes first: once its thread is joined, no request can reach the watcher that is
  // then stopped. Both steps are skipped for a test that ended before Start() made them.
  void TearDown() override {
    if (server) {
      server->Close();
      serving.join();
    }
    if (watcher) {
      watcher->Stop();
      // The wait has a limit so that a watcher that does not stop is named in the test's output.
      // The future comes from std::async, so its destructor would otherwise block with no word of
      // why.
      EXPECT_EQ(watching.wait_for(10s), std::future_status::ready) << "Watch did not return";
    }
  }

  // The watcher is made before the server, which is given a pointer to it and uses it to answer
  // for the inbox.
  void Start() {
    auto made = watcher::New(proc.get(), inbox, settings);
    ASSERT_TRUE(made) << made.error().text();
    watcher = std::move(*made);
    // The launch policy is given because the default one may put the call off until someone waits
    // for it, and then nothing would watch the inbox.
    watching = std::async(std::launch::async, [this] { watcher->Watch(); });
    server = NewServer(proc.get(), {}, watcher.get());
    // Port 0 lets the system pick a free port, which Send() then asks of the server. Listening
    // comes before the serving thread starts, so the port is settled by the time Start() returns.
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->Serve(); });
  }

  // Sends one request without a body and returns the answer. `target` goes out as it stands, with
  // no escaping, so a test can send `%00` or `..` itself. `fields` holds whole header lines, each
  // with its own \r\n, as they are spliced in before Content-Length. An exchange that fails gives
  // an empty response, whose status line equals none that a test expects.
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& fields = "") {
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) +
                                "\r\n" + fields + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return testing::Exchange(server->port(), request).value_or(RawResponse{});
  }

  // Uses EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and so
  // only fit void functions.
  json::value Status() {
    const RawResponse resp = Send("GET", "/status");
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    boost::system::error_code ec;
    // With `ec` given, a body that is no JSON is reported as a failed expectation together with
    // its text, instead of ending the test with an exception.
    json::value value = json::parse(resp.body, ec);
    EXPECT_FALSE(ec) << resp.body;
    return value;
  }

  // Where `/status` lists `name`: "waiting <reason>", "analysing", "failed"
  // or "refused"; "" when it is not listed. The entry goes into `entry`.
  static std::string Where(const json::value& status, const std::string& name,
                           json::object* entry = nullptr) {
    // The first group that holds the name wins, so a name listed twice shows up only as its first
    // place. When no group holds it, `entry` keeps what it held before.
    for (const char* group : {"waiting", "analysing", "failed", "refused"}) {
      for (const json::value& e : status.at(group).as_array()) {
        if (e.at("name").as_string() != name) continue;
        if (entry) *entry = e.as_object();
        if (std::string(group) == "waiting") {
          return "waiting " + std::string(e.at("reason").as_string());
        }
        return group;
      }
    }
    return "";
  }

  std::string in(const std::string& name) const { return inbox + "/" + name; }

  // The two long pauses outlast a normal test run: a file found at the start stays in
  // waiting_for_stillness, and a failed file is not tried again by itself. Shorten them and the
  // tests that expect those states become a race. The short `settlePause` lets files written while
  // the watcher runs be taken soon.
  watcher::Settings settings{.settlePause = 300ms, .openStillness = 60s, .firstRetryPause = 60s};
  testing::LogCapture logs;
  // The order of these members matters. Each path is built from the one above it, and `proc` needs
  // `base` and the address of `fake`. Destruction runs the other way round, so the server goes
  // before the watcher, the watcher before the processor, and the directory outlives them all.
  TempDir home;
  const std::string base = home / "documents";
  const std::string inbox = base + "/inbox";
  FakeAnalysisServer fake;
  std::unique_ptr<processor::Processor> proc = testing::OpenProcessor(base, fake.url());
  std::unique_ptr<watcher::Watcher> watcher;
  std::future<void> watching;
  std::unique_ptr<Server> server;
  std::thread serving;
};

// Brings fourteen files into their states, some laid down before Start() and some after, and then
// compares them all within one answer of /status.
TEST_F(StatusTest, TellsWhatBecomesOfEachFile) {
  // Holds the reply for hangs.pdf until the test lets it go. Should an assertion end the test
  // early, the destroyed promise makes the shared future ready as well, so the handler does not
  // wait for ever.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.SetHandler([released](const testing::RecordedRequest& r) {
    const std::string doc = FakeAnalysisServer::DocumentIn(r);
    // The reply is picked by the bytes of the document, so it does not depend on the order in
    // which the files are sent. The two error codes are told apart below: after a 500 a time is
    // set for the next try, after a 401 there is none before the next start.
    if (doc == PdfWith("server error")) return CannedReply{.status = 500, .body = "boom"};
    if (doc == PdfWith("bad key")) return CannedReply{.status = 401, .body = "bad key"};
    if (doc == PdfWith("hangs")) released.wait();
    return FakeAnalysisServer::DefaultReply();
  });
  // Found at the start: nothing tells that its writer is done.
  WriteTestFile(in("found.pdf"), PdfWith("found"));
  // These three are refused for their names alone. README has no dot at all and so gets the other
  // wording of the reason.
  WriteTestFile(in("notes.txt"), "words");
  WriteTestFile(in("photo.gif"), "GIF89a");
  WriteTestFile(in("README"), "no extension");
  WriteTestFile(in(".tessaly-upload-1-0"), "an upload on its way");
  WriteTestFile(in("sub/inner.txt"), "in a folder");
  Start();

  WriteTestFile(in("may-pass.pdf"), PdfWith("server error"));
  WriteTestFile(in("will-not.pdf"), PdfWith("bad key"));
  // Both failures must be in before hangs.pdf is written: once that one holds the only worker,
  // nothing else would be analysed and this wait would not end well.
  ASSERT_TRUE(Eventually([&] { return Status().at("failed").as_array().size() == 2; }));
  WriteTestFile(in("hangs.pdf"), PdfWith("hangs"));
  ASSERT_TRUE(Eventually([&] { return Where(Status(), "hangs.pdf") == "analysing"; }));
  // With the one worker busy, the next file waits for it.
  WriteTestFile(in("queued.pdf"), PdfWith("queued"));
  // The descriptor stays open until near the end of the test, and that is what keeps writing.pdf
  // in being_written. Closing it here would turn the file into one that merely looks incomplete,
  // as it has no %%EOF yet.
  const int writer = ::open(in("writing.pdf").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  const std::string head = "%PDF-1.4\nthe first page";
  ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // This one is written and closed, so its writer is done, but it lacks the %%EOF that ends a PDF.
  WriteTestFile(in("incomplete.pdf"), "%PDF-1.4\nno end yet");
  WriteTestFile(in("empty.pdf"), "");
  // A phone's photo, a scan and a web page's picture, each cut short.
  const render::Raster picture = testing::MarkedRaster(24, 16, 8, 8);
  // The whole pictures are made in `home`, outside the inbox, so the watcher sees only the first
  // half of their bytes.
  for (const char* name : {"cut.heic", "cut.tif", "cut.webp"}) {
    const std::string whole = home / name;
    testing::WriteTestImage(whole, picture);
    const std::string bytes = testing::ReadTestFile(whole);
    WriteTestFile(in(name), bytes.substr(0, bytes.size() / 2));
  }

  const std::map<std::string, std::string> expected = {
      {"found.pdf", "waiting waiting_for_stillness"},
      {"writing.pdf", "waiting being_written"},
      {"incomplete.pdf", "waiting looks_incomplete"},
      {"cut.heic", "waiting looks_incomplete"},
      {"cut.tif", "waiting looks_incomplete"},
      {"cut.webp", "waiting looks_incomplete"},
      {"empty.pdf", "waiting empty"},
      {"queued.pdf", "waiting queued"},
      {"hangs.pdf", "analysing"},
      {"may-pass.pdf", "failed"},
      {"will-not.pdf", "failed"},
      {"notes.txt", "refused"},
      {"photo.gif", "refused"},
      {"README", "refused"},
  };
  json::value status;
  // Keeps the last answer in `status`, so the checks further down look at the same snapshot that
  // matched, or at the last one that did not.
  auto matches = [&] {
    status = Status();
    for (const auto& [name, where] : expected) {
      if (Where(status, name) != where) return false;
    }
    return true;
  };
  const bool all = Eventually(10s, matches);
  // Goes over the files once more after the wait, so that a failure names each file that is in the
  // wrong place and not just that some file is.
  for (const auto& [name, where] : expected) EXPECT_EQ(Where(status, name), where) << name;
  ASSERT_TRUE(all) << json::serialize(status);

  // One worker is what the test rests on: with a second one, queued.pdf would not have to wait
  // behind hangs.pdf.
  EXPECT_EQ(status.at("workers").as_int64(), 1);
  EXPECT_TRUE(status.at("paused_until").is_null());
  // Nothing else: no temporary upload, no folder, nothing archived.
  size_t listed = 0;
  for (const char* group : {"waiting", "analysing", "failed", "refused"}) {
    listed += status.at(group).as_array().size();
  }
  // Where() stops at the first match, so this sum is also what finds a name listed twice: a second
  // entry for one of the fourteen would make it fifteen.
  EXPECT_EQ(listed, expected.size()) << json::serialize(status);

  json::object entry;
  Where(status, "may-pass.pdf", &entry);
  EXPECT_EQ(entry.at("reason").as_string(), "Kimi analysis failed: API error 500: boom");
  EXPECT_EQ(entry.at("tries").as_int64(), 1);
  const std::optional<double> nextTry = SecondsUntil(entry.at("next_try"));
  ASSERT_TRUE(nextTry) << json::serialize(entry);
  // The first pause is 60 seconds. A try set that far ahead and read up to 20 seconds later is
  // still more than 40 away; the upper bound leaves one second to spare.
  EXPECT_GT(*nextTry, 40);
  EXPECT_LE(*nextTry, 61);
  Where(status, "will-not.pdf", &entry);
  EXPECT_EQ(entry.at("reason").as_string(), "Kimi analysis failed: API error 401: bad key");
  EXPECT_EQ(entry.at("tries").as_int64(), 1);
  // Here `next_try` holds words and not a time, so a reader of the field must be ready for both.
  EXPECT_EQ(entry.at("next_try").as_string(), "at the next start");
  Where(status, "hangs.pdf", &entry);
  // Only tries that have ended are counted: the first one is still running, so this is 0, while
  // the failed files above stand at 1.
  EXPECT_EQ(entry.at("tries").as_int64(), 0);
  const std::optional<double> began = SecondsUntil(entry.at("since"));
  ASSERT_TRUE(began);
  // `since` lies in the past, so the number is negative: a try begun 3 seconds ago gives -3. The
  // bounds allow for 20 seconds of age and one second of rounding.
  EXPECT_LE(*began, 1);
  EXPECT_GT(*began, -20);
  Where(status, "notes.txt", &entry);
  EXPECT_EQ(entry.at("reason").as_string(), "unsupported file type: .txt");
  Where(status, "photo.gif", &entry);
  EXPECT_EQ(entry.at("reason").as_string(), "unsupported file type: .gif");
  Where(status, "README", &entry);
  EXPECT_EQ(entry.at("reason").as_string(), "unsupported file type: no extension");

  // Once the writer is done and the stuck call returns, they go on.
  const std::string rest = "\n%%EOF\n";
  // The added end makes the PDF whole, and closing the descriptor tells that the writer is done.
  // Releasing the reply then frees the worker for queued.pdf and writing.pdf. With the default
  // reply all three are archived and drop out of the listing.
  ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(writer);
  release.set_value();
  EXPECT_TRUE(Eventually([&] {
    const json::value now = Status();
    return Where(now, "hangs.pdf").empty() && Where(now, "queued.pdf").empty() &&
           Where(now, "writing.pdf").empty();
  }));
  EXPECT_EQ(Send("POST", "/status").statusLine, "HTTP/1.1 405 Method Not Allowed");
}

// What the check of the stored copies finds is listed, with the copy or
// record it is about, and nothing is changed.
TEST_F(StatusTest, ListsTheDamagesTheCheckOfTheCopiesFound) {
  // The files are processed directly, before there is a watcher, so all three are archived when
  // the loop ends. One copy is then altered, one record removed, and the third document left alone
  // to show that it is not listed.
  for (const char* text : {"sound", "flipped", "recordless"}) {
    WriteTestFile(in(std::string(text) + ".pdf"), PdfWith(text));
    ASSERT_TRUE(proc->ProcessFile(in(std::string(text) + ".pdf")));
  }
  std::map<std::string, processor::DocumentRef> docs;
  // Keyed by file name, since the IDs come from the contents. These references are read again
  // after the processor they came from is gone.
  for (const processor::DocumentRef& doc : proc->ListDocuments()) docs[doc->Filename] = doc;
  std::string bytes = testing::ReadTestFile(docs["flipped.pdf"]->PDFPath);
  // Flips a single bit, so the byte surely changes while the length of the file stays the same.
  // Only a look at the contents can tell this copy from the sound one.
  bytes[bytes.size() / 2] ^= 0x20;
  WriteTestFile(docs["flipped.pdf"]->PDFPath, bytes);
  fs::remove(docs["recordless.pdf"]->RecordPath);

  // Closes the first processor before another opens the same directory. Assigning over `proc`
  // alone would not do, as the new one would be opened while the old one still lived.
  proc.reset();
  // A start delay of zero lets the check begin without a wait, so its result can be polled for
  // below.
  auto reopened =
      processor::Processor::Open({.baseDir = base,
                                  .analyzer = std::make_shared<processor::KimiClient>(
                                      processor::KimiSettings{.apiKey = "k", .apiURL = fake.url()}),
                                  .scrub = {.days = 30, .bytesPerSecond = 0, .startDelay = 0ms}});
  ASSERT_TRUE(reopened) << reopened.error().text();
  proc = std::move(*reopened);
  Start();
  json::value status;
  // Waits for the time of a finished pass. The total and the list of damages are read from that
  // same answer, so they are not those of a pass still under way.
  ASSERT_TRUE(Eventually([&] {
    status = Status();
    return status.at("scrub").at("last_pass").is_string();
  }));
  const json::object& scrub = status.at("scrub").as_object();
  EXPECT_EQ(scrub.at("enabled"), true);
  EXPECT_EQ(scrub.at("running"), false);
  EXPECT_EQ(scrub.at("total"), 3);
  // Each damage becomes one string of ID, problem and path. Comparing sets leaves the order of the
  // list open but still fails on an entry too many, such as one for sound.pdf.
  std::set<std::string> damaged;
  for (const json::value& f : scrub.at("damaged").as_array()) {
    damaged.insert(std::string(f.at("id").as_string()) + " " +
                   std::string(f.at("problem").as_string()) + " " +
                   std::string(f.at("path").as_string()));
  }
  EXPECT_EQ(damaged, (std::set<std::string>{
                         docs["flipped.pdf"]->ID + " mismatch " + docs["flipped.pdf"]->PDFPath,
                         docs["recordless.pdf"]->ID + " missing_record " +
                             docs["recordless.pdf"]->RecordPath,
                     }));
  // `bytes` holds the altered contents, so equality means that the check neither mended nor
  // replaced the copy. The document can still be looked up too.
  EXPECT_EQ(testing::ReadTestFile(docs["flipped.pdf"]->PDFPath), bytes);
  EXPECT_NE(proc->GetDocument(docs["flipped.pdf"]->ID), nullptr);
}

TEST_F(StatusTest, FailedFilesAreTriedAgainOnRequest) {
  // Atomic because the test sets it while the handler reads it on a thread of the fake server.
  std::atomic<bool> mended = false;
  fake.SetHandler([&](const testing::RecordedRequest&) {
    return mended ? FakeAnalysisServer::DefaultReply()
                  : CannedReply{.status = 401, .body = "bad key"};
  });
  Start();
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) WriteTestFile(in(name), PdfWith(name));
  // A 401 sets no time for another try, so from here on only the requests below cause new calls,
  // and the exact count further down can hold.
  ASSERT_TRUE(Eventually([&] { return Status().at("failed").as_array().size() == 3; }));
  mended = true;

  // One by name, then the rest.
  RawResponse resp = Send("POST", "/status/retry?name=b.pdf");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(resp.body, "{\"retried\":[\"b.pdf\"]}\n");
  // The file leaves the listing once it is archived. That a.pdf is still failed afterwards shows
  // that a retry by name leaves the others alone.
  ASSERT_TRUE(Eventually([&] { return Where(Status(), "b.pdf").empty(); }));
  EXPECT_EQ(Where(Status(), "a.pdf"), "failed");
  // The ID of a document is the first 12 hex digits of the SHA-256 of its contents, so the test
  // can work it out without asking for it.
  EXPECT_NE(proc->GetDocument(Sha256Hex(PdfWith("b.pdf")).substr(0, 12)), nullptr);

  resp = Send("POST", "/status/retry");
  EXPECT_EQ(resp.body, "{\"retried\":[\"a.pdf\",\"c.pdf\"]}\n");
  ASSERT_TRUE(Eventually([&] { return testing::ReadArchive(base).inbox.empty(); }));
  // Three calls that failed, one for b.pdf by name and two for the rest make six. A seventh would
  // mean that some file was sent once too often.
  EXPECT_EQ(fake.requestCount(), 6u);
  // With no name given, nothing to retry is a success with an empty list. A name that is not there
  // gets a 404 instead, as the first case below shows.
  EXPECT_EQ(Send("POST", "/status/retry").body, "{\"retried\":[]}\n");

  struct Case {
    std::string target;
    std::string status;
  };
  // The order of the checks shows in the codes: a name that could not be one file directly in the
  // inbox, or that does not decode, is a 400, a hidden upload a 403, and a proper name with no
  // file behind it a 404.
  const Case refusals[] = {
      {"/status/retry?name=a.pdf", "404 Not Found"},  // archived by now
      {"/status/retry?name=..", "400 Bad Request"},
      {"/status/retry?name=sub%2Fa.pdf", "400 Bad Request"},
      {"/status/retry?name=a%00.pdf", "400 Bad Request"},
      {"/status/retry?name=.tessaly-upload-1-0", "403 Forbidden"},
      {"/status/retry?name=%zz", "400 Bad Request"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Send("POST", c.target).statusLine, "HTTP/1.1 " + c.status);
  }
  resp = Send("GET", "/status/retry");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(resp.Header("Allow"), "POST");
}

TEST_F(StatusTest, RemovesOnlyRefusedAndFailedFilesDirectlyInTheInbox) {
  // Every analysis fails for good, so failed.pdf can be removed as a failed file. found.pdf is
  // there before the start and so still waits out the long stillness, which makes it the file that
  // gives a 409.
  fake.ReplyWith({.status = 401, .body = "bad key"});
  WriteTestFile(in("found.pdf"), PdfWith("waits the long stillness"));
  WriteTestFile(in("notes.txt"), "words");
  WriteTestFile(in("kept.txt"), "a link's target");
  WriteTestFile(in(".tessaly-upload-1-0"), "an upload on its way");
  WriteTestFile(in(".hidden.txt"), "hidden");
  WriteTestFile(in("sub/inner.txt"), "in a folder");
  WriteTestFile(base + "/outside.txt", "outside the inbox");
  // The targets are relative to the inbox: the first link leads out of it, the second to a file
  // beside it, the third to nothing. Only the second may be removed.
  ASSERT_EQ(::symlink("../outside.txt", in("out.txt").c_str()), 0);
  ASSERT_EQ(::symlink("kept.txt", in("inside.txt").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.txt", in("dangling.txt").c_str()), 0);
  Start();
  WriteTestFile(in("failed.pdf"), PdfWith("refused by the service"));
  ASSERT_TRUE(Eventually([&] { return Where(Status(), "failed.pdf") == "failed"; }));

  struct Case {
    std::string method;
    std::string target;
    std::string fields;
    std::string status;
  };
  // The same request without this header removes notes.txt further down, so it is the header alone
  // that brings the 403.
  const std::string origin = "Origin: http://evil.example\r\n";
  // An encoded slash stays part of the name and gives a 400, whereas a `..` segment, plain or
  // encoded, is answered with a redirect. The name of 10,004 characters is a 400 as well, not a
  // 404. The 409 tells a file that is there but still waiting from one that is missing.
  const Case cases[] = {
      {"DELETE", "/inbox/", "", "400 Bad Request"},
      {"DELETE", "/inbox/sub%2Finner.txt", "", "400 Bad Request"},
      {"DELETE", "/inbox/notes.txt%00.pdf", "", "400 Bad Request"},
      {"DELETE", "/inbox/" + std::string(10000, 'n') + ".txt", "", "400 Bad Request"},
      {"DELETE", "/inbox/%2E%2E/outside.txt", "", "301 Moved Permanently"},
      {"DELETE", "/inbox/..", "", "301 Moved Permanently"},
      {"DELETE", "/inbox/.tessaly-upload-1-0", "", "403 Forbidden"},
      {"DELETE", "/inbox/.hidden.txt", "", "403 Forbidden"},
      {"DELETE", "/inbox/out.txt", "", "403 Forbidden"},
      {"DELETE", "/inbox/dangling.txt", "", "403 Forbidden"},
      {"DELETE", "/inbox/sub", "", "403 Forbidden"},
      {"DELETE", "/inbox/missing.txt", "", "404 Not Found"},
      {"DELETE", "/inbox/found.pdf", "", "409 Conflict"},
      {"DELETE", "/inbox/notes.txt", origin, "403 Forbidden"},
      {"POST", "/inbox/notes.txt", "", "405 Method Not Allowed"},
      {"GET", "/inbox/notes.txt", "", "405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Send(c.method, c.target, c.fields).statusLine, "HTTP/1.1 " + c.status);
  }
  // A page of another origin is not even let to ask.
  const RawResponse preflight =
      Send("OPTIONS", "/inbox/notes.txt", origin + "Access-Control-Request-Method: DELETE\r\n");
  // A missing header counts as an empty one, so both an answer without it and one that names other
  // methods pass.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods").value_or("").find("DELETE"),
            std::string::npos);
  // Nothing moved.
  for (const char* name : {"found.pdf", "notes.txt", ".tessaly-upload-1-0", ".hidden.txt",
                           "sub/inner.txt", "failed.pdf"}) {
    EXPECT_TRUE(fs::exists(in(name))) << name;
  }
  // Asks about the links themselves. fs::exists follows a link and would say that dangling.txt is
  // not there.
  EXPECT_TRUE(fs::is_symlink(in("out.txt")));
  EXPECT_TRUE(fs::is_symlink(in("dangling.txt")));
  EXPECT_TRUE(fs::exists(base + "/outside.txt"));

  // A token is the gate when one is set.
  api::ServerSettings guarded;
  guarded.token = "t0ken";
  // This second server shares the processor and the watcher but does not listen. The request is
  // handed to ServeHTTP directly, so no port or thread is needed.
  Server tokenServer(proc.get(), guarded, watcher.get());
  // Carries no token, so it must be turned away before the file is touched, although notes.txt is
  // a refused file and could otherwise be removed.
  Request req{.method = "DELETE", .target = "/inbox/notes.txt", .path = "/inbox/notes.txt"};
  EXPECT_EQ(tokenServer.ServeHTTP(req).status, 401);
  EXPECT_TRUE(fs::exists(in("notes.txt")));

  // One refused file, one failed file and one link that stays within the inbox: the kinds that may
  // go.
  for (const char* name : {"notes.txt", "failed.pdf", "inside.txt"}) {
    SCOPED_TRACE(name);
    const RawResponse resp = Send("DELETE", std::string("/inbox/") + name);
    EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
    const json::value body = json::parse(resp.body);
    EXPECT_EQ(body.at("removed"), name);
    // regex_match takes the whole string, so an ID with anything before or after the 16 lowercase
    // hex digits fails.
    EXPECT_TRUE(std::regex_match(std::string(body.at("trash_id").as_string()),
                                 std::regex("inbox-[0-9a-f]{16}")))
        << resp.body;
    // Looks at the link itself. For inside.txt a plain fs::exists on the path would say the same
    // once the link is gone, but would follow it to kept.txt if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(in(name))));
  }
  // The link went, not the file it names.
  EXPECT_TRUE(fs::exists(in("kept.txt")));
  EXPECT_TRUE(fs::exists(base + "/outside.txt"));
  // Read once and without waiting: by the time a removal is answered, the file must be out of the
  // listing.
  const json::value status = Status();
  EXPECT_TRUE(status.at("failed").as_array().empty());
  EXPECT_EQ(Where(status, "notes.txt"), "");
  EXPECT_EQ(Send("DELETE", "/inbox/failed.pdf").statusLine, "HTTP/1.1 404 Not Found");
}

// A change of a document that cannot be finished is listed with its failure
// and its next try, and never fails the later changes of that document: the
// next one takes it over, and finishes it once it can.
TEST_F(StatusTest, ListsAChangeLeftUnsettledUntilALaterOneFinishesIt) {
  // The document comes from outside the inbox and is processed directly, so the watcher has no
  // part in what follows.
  Start();
  const std::string path = base + "/elsewhere/a.pdf";
  WriteTestFile(path, PdfWith("a letter"));
  ASSERT_TRUE(proc->ProcessFile(path));
  const std::string id = Sha256Hex(PdfWith("a letter")).substr(0, 12);
  // A folder stands where the record in the new category must go.
  const std::string blocked = base + "/records/tax/" + id + ".md";
  // The folder inside keeps `blocked` from being empty, so it cannot be removed the way an empty
  // folder could.
  fs::create_directories(blocked + "/in the way");
  // Builds its own request because Send() states a length of 0 and has no room for a body.
  auto patch = [&](const std::string& body) {
    const std::string request =
        "PATCH /doc/" + id + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server->port()) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    return testing::Exchange(server->port(), request).value_or(RawResponse{});
  };
  // The one entry in `unsettled`, and its next try in seconds from now.
  auto unsettled = [&](double* nextTry) {
    const json::value status = Status();
    const json::array& steps = status.at("unsettled").as_array();
    EXPECT_EQ(steps.size(), 1u) << json::serialize(status);
    if (steps.empty()) return json::object();
    *nextTry = SecondsUntil(steps[0].at("next_try")).value_or(-1);
    return steps[0].as_object();
  };

  // Refused, with nothing changed; the folder cannot be cleared away.
  RawResponse resp = patch(R"({"category":"tax"})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 500 Internal Server Error") << resp.body;
  double nextTry = 0;
  json::object step = unsettled(&nextTry);
  EXPECT_EQ(step["id"].as_string(), id);
  // The change of category did not go through, so what remains is to undo it. That needs the path
  // of the new record cleared, which the folder prevents.
  EXPECT_EQ(step["what"].as_string(), "undo a change of " + id);
  EXPECT_EQ(step["error"].as_string(), "remove " + blocked + ": is a directory");
  EXPECT_EQ(step["tries"].as_int64(), 1);
  EXPECT_GT(nextTry, 0);
  EXPECT_LE(nextTry, 10.5);  // the first pause

  // A new summary has no need of the path under records/tax, so this change succeeds while the
  // earlier one stays open.
  resp = patch(R"({"summary":"kept"})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  step = unsettled(&nextTry);
  // It is still a single entry, now under other words: the later change took the open one over.
  // That counted as a second try, and the pause went from 10 to 20 seconds.
  EXPECT_EQ(step["what"].as_string(), "complete an earlier change of " + id);
  EXPECT_EQ(step["tries"].as_int64(), 2);
  EXPECT_GT(nextTry, 10);  // the pause has doubled
  EXPECT_LE(nextTry, 20.5);

  fs::remove_all(blocked);
  // With the folder gone, this change finishes the open one as part of its own work. The status is
  // read right after the answer, with no wait for the next try.
  resp = patch(R"({"summary":"mended"})");
  EXPECT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  const json::value status = Status();
  EXPECT_TRUE(status.at("unsettled").as_array().empty()) << json::serialize(status);
  EXPECT_FALSE(fs::exists(base + "/index/changes/" + id + ".json"));
  // Looks at the files on disk and not at the running processor, so it shows that what was
  // promised is also stored.
  const testing::ArchiveState disk = testing::ReadArchive(base);
  testing::ExpectConsistent(disk);
  ASSERT_NE(disk.Find(id), nullptr);
  EXPECT_EQ(disk.Find(id)->Summary, "mended");
  // The refused change to tax does not come through later: settling it means undoing it, not
  // carrying it out.
  EXPECT_EQ(disk.Find(id)->Category, "other");
}

}  // namespace
}  // namespace tessaly::api

namespace tessaly::api {
namespace {

// The entries of /trash that are inbox files, by name.
std::map<std::string, json::object> InboxFilesIn(const json::value& trash) {
  // Only entries of inbox files have a `kind`; a deleted document has its `document` instead and
  // is passed over. Should two files share a name, the later entry in the list replaces the
  // earlier one.
  std::map<std::string, json::object> files;
  for (const json::value& entry : trash.at("trash").as_array()) {
    if (entry.as_object().contains("kind")) {
      files[std::string(entry.at("name").as_string())] = entry.as_object();
    }
  }
  return files;
}

TEST_F(StatusTest, RemovedInboxFilesWaitInTheTrashUntilRestoredOrRemoved) {
  // Makes scan.pdf fail, since a PDF that is merely waiting could not be removed.
  fake.ReplyWith({.status = 401, .body = "bad key"});
  WriteTestFile(in("notes.txt"), "my notes");
  Start();
  WriteTestFile(in("scan.pdf"), PdfWith("the only copy"));
  ASSERT_TRUE(Eventually([&] { return Where(Status(), "scan.pdf") == "failed"; }));
  std::map<std::string, std::string> ids;
  for (const char* name : {"notes.txt", "scan.pdf"}) {
    const RawResponse resp = Send("DELETE", std::string("/inbox/") + name);
    ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
    ids[name] = json::parse(resp.body).at("trash_id").as_string();
  }
  EXPECT_NE(ids["notes.txt"], ids["scan.pdf"]);
  EXPECT_FALSE(fs::exists(in("notes.txt")));
  EXPECT_EQ(Where(Status(), "scan.pdf"), "");

  // A deleted document lies beside them, all the most recent first.
  fake.ReplyWith(FakeAnalysisServer::DefaultReply());
  // Lies outside the inbox and is processed directly. The reply has just been switched to a good
  // one, which the restored scan.pdf needs later as well.
  WriteTestFile(home / "doc.pdf", PdfWith("doc"));
  ASSERT_TRUE(proc->ProcessFile(home / "doc.pdf"));
  const std::string docId = proc->ListDocuments().at(0)->ID;
  ASSERT_EQ(Send("DELETE", "/doc/" + docId).statusLine, "HTTP/1.1 200 OK");
  RawResponse resp = Send("GET", "/trash");
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK");
  json::value trash = json::parse(resp.body);
  // Two inbox files and one document. The document was deleted last and so comes first, then
  // scan.pdf, then notes.txt, the first to go.
  ASSERT_EQ(trash.at("count"), 3) << resp.body;
  EXPECT_EQ(trash.at("trash").at(0).at("document").at("id").as_string(), docId);
  EXPECT_EQ(trash.at("trash").at(1).at("name"), "scan.pdf");
  const json::object notes = InboxFilesIn(trash).at("notes.txt");
  EXPECT_EQ(notes.at("kind"), "inbox");
  EXPECT_EQ(notes.at("id").as_string(), ids["notes.txt"]);
  // "my notes" is 8 bytes long.
  EXPECT_EQ(notes.at("size"), 8);
  EXPECT_TRUE(ParseRFC3339(std::string(notes.at("deleted_at").as_string())));
  // The fields are kind, id, name, size and deleted_at; a new one has to be added here too.
  EXPECT_EQ(notes.size(), 5u);

  // Back under a free name when the name is taken, the other file untouched.
  WriteTestFile(in("notes.txt"), "newer notes");
  // This hides the alias `json` as a plain name only. Before `::` C++ looks for namespaces and
  // types alone, so json::parse still works below.
  const std::string json = "Content-Type: application/json\r\n";
  resp = Send("POST", "/trash/" + ids["notes.txt"] + "/restore", json);
  ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
  EXPECT_EQ(resp.body, "{\"id\":\"" + ids["notes.txt"] + "\",\"restored_as\":\"notes (1).txt\"}\n");
  EXPECT_EQ(testing::ReadTestFile(in("notes.txt")), "newer notes");
  EXPECT_EQ(testing::ReadTestFile(in("notes (1).txt")), "my notes");
  // The restored file is judged afresh by its extension, which is as unsupported as before.
  EXPECT_TRUE(Eventually([&] { return Where(Status(), "notes (1).txt") == "refused"; }));
  // Back under its own name, it is taken as any new file.
  resp = Send("POST", "/trash/" + ids["scan.pdf"] + "/restore", json);
  EXPECT_EQ(resp.body, "{\"id\":\"" + ids["scan.pdf"] + "\",\"restored_as\":\"scan.pdf\"}\n");
  // The earlier document is in the trash, so the one that is counted here must be scan.pdf,
  // archived now that the analysis succeeds. The check of its ID confirms it.
  EXPECT_TRUE(Eventually([&] { return proc->ListDocuments().size() == 1; }));
  EXPECT_TRUE(proc->GetDocument(Sha256Hex(PdfWith("the only copy")).substr(0, 12)));

  // Removed for good.
  WriteTestFile(in("gone.txt"), "to go");
  // Sent right after the file is written, without waiting until the status lists it as refused.
  resp = Send("DELETE", "/inbox/gone.txt");
  const std::string goneId(json::parse(resp.body).at("trash_id").as_string());
  resp = Send("DELETE", "/trash/" + goneId);
  EXPECT_EQ(resp.body, "{\"id\":\"" + goneId + "\",\"status\":\"removed\"}\n");
  EXPECT_FALSE(fs::exists(base + "/trash/" + goneId));
  trash = json::parse(Send("GET", "/trash").body);
  // Both first files were restored and gone.txt is removed for good, so only the deleted document
  // is left.
  EXPECT_EQ(trash.at("count"), 1) << trash;

  // Unknown, malformed, long and tricky IDs touch nothing.
  WriteTestFile(base + "/trash/inbox-../file", "not an entry");
  // The folder `inbox-..` written just above is one ordinary name and not a way to the parent. The
  // ID `inbox-%2E%2E` decodes to exactly that name, so its 404 shows that being there is not
  // enough: the ID must have the right form.
  WriteTestFile(base + "/outside.txt", "outside");
  struct Case {
    std::string method;
    std::string target;
    std::string status;
  };
  const std::string longId = "inbox-" + std::string(10000, 'a');
  // `inbox-0123456789abcdef` has the right form but no entry, `inbox-0123` is too short, and
  // `goneId` was real until it was removed. All get the same 404, so the answer does not tell
  // these cases apart. Only a wrong method gives another code.
  const Case cases[] = {
      {"POST", "/trash/" + goneId + "/restore", "404 Not Found"},
      {"DELETE", "/trash/" + goneId, "404 Not Found"},
      {"POST", "/trash/inbox-0123456789abcdef/restore", "404 Not Found"},
      {"POST", "/trash/inbox-0123/restore", "404 Not Found"},
      {"POST", "/trash/inbox-%2E%2E/restore", "404 Not Found"},
      {"DELETE", "/trash/inbox-%2E%2E", "404 Not Found"},
      {"DELETE", "/trash/inbox-..%2Foutside.txt", "404 Not Found"},
      {"POST", "/trash/" + longId + "/restore", "404 Not Found"},
      {"DELETE", "/trash/" + longId, "404 Not Found"},
      {"POST", "/trash/" + std::string(10000, 'f') + "/restore", "404 Not Found"},
      {"DELETE", "/trash/" + std::string(10000, 'f'), "404 Not Found"},
      {"GET", "/doc/" + std::string(10000, 'f'), "404 Not Found"},
      {"GET", "/file/" + std::string(10000, 'f'), "404 Not Found"},
      {"PUT", "/trash/" + ids["notes.txt"], "405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60));
    // The restoring requests carry the JSON content type, as the successful ones above do, so that
    // a 404 is owed to the ID.
    EXPECT_EQ(Send(c.method, c.target, c.method == "POST" ? json : "").statusLine,
              "HTTP/1.1 " + c.status);
  }
  EXPECT_EQ(testing::ReadTestFile(base + "/trash/inbox-../file"), "not an entry");
  EXPECT_EQ(testing::ReadTestFile(base + "/outside.txt"), "outside");
}

}  // namespace
}  // namespace tessaly::api
