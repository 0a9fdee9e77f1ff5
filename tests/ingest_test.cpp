#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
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
using testing::ArchiveState;
using testing::CannedReply;
using testing::Eventually;
using testing::Exchange;
using testing::ExpectConsistent;
using testing::FakeAnalysisServer;
using testing::IdOf;
using testing::LogCapture;
using testing::RawConnection;
using testing::ReadArchive;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kBoundary[] = "XyZzY";
// The body is the same for a new document and for a duplicate; the two are told apart by the
// outcome header.
constexpr char kProcessed[] =
    "{\"message\":\"Document processed successfully\",\"status\":\"processed\"}\n";

// No filename leaves the parameter out of the part's header, while an empty one is written as
// filename="". The server has to treat both as no file.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Names and contents go in as they are, without escaping, so a test can put a backslash into a
// name or a false delimiter into a content.
std::string FormBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Content-Length is taken from the body actually given. A form that was cut short is therefore
// still a complete HTTP request, and the error comes from reading the form, not from waiting for
// more bytes. An empty contentType leaves that header out.
std::string Post(const std::string& target, const std::string& contentType,
                 const std::string& body) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Upload(const std::string& filename, const std::string& content) {
  return Post("/ingest", std::string("multipart/form-data; boundary=") + kBoundary,
              FormBody({{"file", filename, content}}));
}

// A form whose upload is whole but whose body then breaks (its close
// delimiter is cut off).
std::string BrokenAfterUpload(const std::string& filename, const std::string& content) {
  // The last four bytes are the two hyphens and the line end, so the body stops at "--XyZzY",
  // which neither closes the form nor opens another part.
  const std::string body = FormBody({{"file", filename, content}});
  return Post("/ingest", std::string("multipart/form-data; boundary=") + kBoundary,
              body.substr(0, body.size() - 4));
}

// An upload whose file name is sent as an RFC 2231 extended value, so that
// any byte can be in it.
std::string UploadNamedRaw(const std::string& encodedName, const std::string& content) {
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''" +
                           encodedName + "\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
  return Post("/ingest", std::string("multipart/form-data; boundary=") + kBoundary, body);
}

// Looks at one level only, hidden names included, so a temporary upload file left behind would
// show up here.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The members are declared in the order they need each other: the processor works in home and
// calls the fake service, and the server holds a plain pointer to the processor. They are
// destroyed in reverse, so that pointer stays valid for as long as the server exists.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inbox());
    // Port 0 has the system choose a free port, which server.port() then reports, so tests running
    // side by side do not collide.
    ASSERT_TRUE(server.Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server.Serve(); });
  }
  void TearDown() override {
    // Close makes Serve return; without it the join below would wait forever.
    server.Close();
    serving.join();
  }

  std::string base() const { return home / "documents"; }
  std::string inbox() const { return base() + "/inbox"; }
  // A failed exchange gives an empty response, so the comparisons in the test fail with a message
  // instead of reading a missing value.
  testing::RawResponse Send(const std::string& request) {
    auto response = Exchange(server.port(), request);
    return response.value_or(testing::RawResponse{});
  }

  TempDir home;
  FakeAnalysisServer fake;
  std::unique_ptr<processor::Processor> proc = testing::OpenProcessor(base(), fake.url());
  Server server{proc.get()};
  std::thread serving;
};

// The cases share one archive and run in order. "same content under another name" needs the first
// case's document, and notes.txt, once refused, is expected in the inbox by all the cases after
// it.
TEST_F(IngestTest, AnswersAndLeavesBehind) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
    // When this is empty, the number of documents must stay the same.
    std::string filename;              // the document archived under this name, if any
    std::set<std::string> inboxAfter;  // what stays in the inbox
    std::string outcome = {};          // for a success, its Tessaly-Outcome ...
    std::string content = {};          // ... and the content whose document Location names
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  // Broken forms are cut at different depths: the 60 bytes of "body ends early" stop inside the
  // part's header, while BrokenAfterUpload delivers the whole file first. In neither case may the
  // file remain in the inbox.
  const std::vector<Case> cases = {
      {"plain upload",
       Upload("scan.pdf", "scan"),
       "200 OK",
       kProcessed,
       "scan.pdf",
       {},
       "archived",
       "scan"},
      {"directories dropped from the name",
       Upload("a/b/c.png", "c"),
       "200 OK",
       kProcessed,
       "c.png",
       {},
       "archived",
       "c"},
      {"backslashes are part of the name",
       Upload("dir\\x.jpg", "x"),
       "200 OK",
       kProcessed,
       "dir\\x.jpg",
       {},
       "archived",
       "x"},
      {"same content under another name",
       Upload("again.pdf", "scan"),
       "200 OK",
       kProcessed,
       "",
       {},
       "duplicate",
       "scan"},
      {"name aimed at the data root",
       Upload("..", "d"),
       "500 Internal Server Error",
       "Failed to save file: open " + base() + ": is a directory\n",
       "",
       {}},
      {"name aimed at the inbox",
       Upload(".", "d"),
       "500 Internal Server Error",
       "Failed to save file: open " + inbox() + ": is a directory\n",
       "",
       {}},
      {"slash as the name",
       Upload("/", "d"),
       "500 Internal Server Error",
       "Failed to save file: open " + inbox() + ": is a directory\n",
       "",
       {}},
      {"text file stays",
       Upload("notes.txt", "words"),
       "500 Internal Server Error",
       "Failed to process file: unsupported file type: .txt\n",
       "",
       {"notes.txt"}},
      {"file part without a file name",
       Post("/ingest", multipart, FormBody({{"file", std::nullopt, "x"}})),
       "400 Bad Request",
       "No file provided: http: no such file\n",
       "",
       {"notes.txt"}},
      {"file name empty",
       Post("/ingest", multipart, FormBody({{"file", "", "x"}, {"f", "a.pdf", "y"}})),
       "400 Bad Request",
       "No file provided: http: no such file\n",
       "",
       {"notes.txt"}},
      {"no content type",
       Post("/ingest", "", "x"),
       "400 Bad Request",
       "Failed to parse form: request Content-Type isn't multipart/form-data\n",
       "",
       {"notes.txt"}},
      {"no boundary",
       Post("/ingest", "multipart/form-data", "x"),
       "400 Bad Request",
       "Failed to parse form: no multipart boundary param in Content-Type\n",
       "",
       {"notes.txt"}},
      {"body ends early",
       Post("/ingest", multipart, FormBody({{"file", "t.pdf", "x"}}).substr(0, 60)),
       "400 Bad Request",
       "Failed to parse form: multipart: NextPart: EOF\n",
       "",
       {"notes.txt"}},
      {"body ends after the upload's content",
       BrokenAfterUpload("t.pdf", "content"),
       "400 Bad Request",
       "Failed to parse form: multipart: NextPart: EOF\n",
       "",
       {"notes.txt"}},
      {"broken delimiter after the upload's content",
       Post("/ingest", multipart,
            FormBody({{"file", "t.pdf", "content\r\n--XyZzY junk"}, {"f", "a.pdf", "y"}})),
       "400 Bad Request",
       "Failed to parse form: multipart: NextPart: malformed delimiter line \"--XyZzY j\"\n",
       "",
       {"notes.txt"}},
      {"a malformed form is told before a name that cannot be saved",
       BrokenAfterUpload("..", "d"),
       "400 Bad Request",
       "Failed to parse form: multipart: NextPart: EOF\n",
       "",
       {"notes.txt"}},
      {"semicolon in the query",
       Post("/ingest?a=1;b=2", multipart, FormBody({{"file", "q.pdf", "q"}})),
       "400 Bad Request",
       "Failed to parse form: invalid semicolon separator in query\n",
       "",
       {"notes.txt"}},
      {"bad escape in the query",
       Post("/ingest?a=%zz", multipart, FormBody({{"file", "q.pdf", "q"}})),
       "400 Bad Request",
       "Failed to parse form: invalid URL escape \"%zz\"\n",
       "",
       {"notes.txt"}},
      {"GET",
       "GET /ingest HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "405 Method Not Allowed",
       "Method not allowed\n",
       "",
       {"notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t docsBefore = proc->ListDocuments().size();
    testing::RawResponse response = Send(c.request);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.Header("Content-Type"),
              c.status == "200 OK" ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ(Listing(inbox()), c.inboxAfter);
    // Refusals carry neither header, so a client cannot take one for the address of a document.
    if (c.outcome.empty()) {
      EXPECT_EQ(response.Header("Location"), std::nullopt);
      EXPECT_EQ(response.Header("Tessaly-Outcome"), std::nullopt);
    } else {
      // The ID comes from the content, so the duplicate sent as again.pdf gets the location of the
      // document first stored as scan.pdf.
      EXPECT_EQ(response.Header("Location"), "/doc/" + IdOf(c.content));
      EXPECT_EQ(response.Header("Tessaly-Outcome"), c.outcome);
      EXPECT_NE(proc->GetDocument(IdOf(c.content)), nullptr);
    }
    if (!c.filename.empty()) {
      ASSERT_EQ(proc->ListDocuments().size(), docsBefore + 1);
      bool found = false;
      for (const auto& doc : proc->ListDocuments()) found |= doc->Filename == c.filename;
      EXPECT_TRUE(found) << c.filename;
    } else {
      EXPECT_EQ(proc->ListDocuments().size(), docsBefore);
    }
  }
  // One request for each new document: scan.pdf, c.png and the .jpg. The duplicate, the text file
  // and the refused forms are settled without an analysis.
  EXPECT_EQ(fake.requestCount(), 3u);
}

// A phone's, a scanner's and a web page's pictures are archived as they
// came, under their own extension and the ID of their bytes, and the hosted
// model gets JPEG images of their pages.
TEST_F(IngestTest, PicturesOfEachFormatAreArchivedAsTheyCame) {
  TempDir made;
  const render::Raster page = testing::MarkedRaster(60, 40, 20, 10);
  testing::WriteTestImage(made / "IMG_0042.HEIC", page);
  testing::WriteTestImage(made / "page.webp", page);
  testing::WriteTestTiff(made / "scan.tif", {page, page, page});
  // images is the number of pages the model should be shown: three for the TIFF, which is written
  // with three pages, and one for each of the others.
  const struct {
    std::string name, ext;
    size_t images;
  } cases[] = {{"IMG_0042.HEIC", ".heic", 1}, {"page.webp", ".webp", 1}, {"scan.tif", ".tif", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadTestFile(made / c.name);
    const testing::RawResponse resp = Send(Upload(c.name, bytes));
    ASSERT_EQ(resp.statusLine, "HTTP/1.1 200 OK") << resp.body;
    EXPECT_EQ(resp.Header("Tessaly-Outcome"), "archived");
    EXPECT_EQ(resp.Header("Location"), "/doc/" + IdOf(bytes));
    // The stored extension is in lower case, .heic for IMG_0042.HEIC, while Filename below keeps
    // the spelling that was sent.
    EXPECT_EQ(ReadTestFile(base() + "/store/" + IdOf(bytes) + c.ext), bytes);
    // The answer arrives after the analysis, so the latest recorded request is the one made for
    // this upload.
    const json::value sent = json::parse(fake.requests().back().body);
    size_t images = 0;
    for (const json::value& part : sent.at("messages").at(0).at("content").as_array()) {
      // The message also has parts that are not pictures; those are passed over and do not count.
      if (part.at("type") != "image_url") continue;
      EXPECT_TRUE(
          part.at("image_url").at("url").as_string().starts_with("data:image/jpeg;base64,"));
      ++images;
    }
    EXPECT_EQ(images, c.images);
    processor::DocumentRef doc = proc->GetDocument(IdOf(bytes));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Filename, c.name);
  }
}

TEST_F(IngestTest, AnalysisFailureKeepsTheUploadInTheInbox) {
  fake.ReplyWith({.status = 401, .body = "bad key"});
  testing::RawResponse response = Send(Upload("bill.pdf", "bill"));
  EXPECT_EQ(response.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(response.body,
            "Failed to process file: Kimi analysis failed: API error 401: bad key\n");
  // The file stays under the name it was sent with, and nothing has to be uploaded again to
  // process it later.
  EXPECT_EQ(ReadTestFile(inbox() + "/bill.pdf"), "bill");
}

TEST_F(IngestTest, TakenNameIsNeverOverwritten) {
  WriteTestFile(inbox() + "/scan.pdf", "the user's own drop");
  // The first numbered alternative is taken too, so a scheme that tries just one other name would
  // overwrite this file.
  WriteTestFile(inbox() + "/scan (1).pdf", "another drop");
  testing::RawResponse response = Send(Upload("scan.pdf", "uploaded"));
  EXPECT_EQ(response.body, kProcessed);
  EXPECT_EQ(ReadTestFile(inbox() + "/scan.pdf"), "the user's own drop");
  EXPECT_EQ(ReadTestFile(inbox() + "/scan (1).pdf"), "another drop");
  // The upload itself has left the inbox; the two files counted are the ones that were there
  // before.
  EXPECT_EQ(Listing(inbox()).size(), 2u);
  auto doc = proc->GetDocument(IdOf("uploaded"));
  ASSERT_NE(doc, nullptr);
  // The document keeps the name the client sent, not a name chosen to get round the files in the
  // inbox.
  EXPECT_EQ(doc->Filename, "scan.pdf");
  EXPECT_EQ(ReadTestFile(doc->PDFPath), "uploaded");
}

TEST_F(IngestTest, ChunkedBodyIsRead) {
  const std::string body = FormBody({{"note", std::nullopt, "hello"}, {"file", "c.pdf", "chunky"}});
  std::string request = std::string(
                            "POST /ingest HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                            "multipart/form-data; boundary=") +
                        kBoundary + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A delimiter with its leading line end is nine bytes, so no seven-byte chunk can hold it whole.
  // The form reader has to put delimiters together across chunks, and the upload comes after a
  // plain field that it must pass over.
  for (size_t pos = 0; pos < body.size(); pos += 7) {
    const std::string chunk = body.substr(pos, 7);
    char size[16];
    // Chunk sizes are written in hexadecimal; the last chunk may be shorter than seven bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size + chunk + "\r\n";
  }
  // A chunk of size zero ends the body.
  request += "0\r\n\r\n";
  EXPECT_EQ(Send(request).body, kProcessed);
  EXPECT_NE(proc->GetDocument(IdOf("chunky")), nullptr);
}

// The size of the upload's temporary file in the inbox, or nothing while
// there is none.
std::optional<uintmax_t> UploadFileSize(const std::string& inbox) {
  for (const auto& entry : fs::directory_iterator(inbox)) {
    if (entry.path().filename().string().starts_with(".tessaly-upload-")) {
      // The file can be renamed or removed between the listing and this call. The error code turns
      // that into "not found" for this look instead of an exception.
      std::error_code ec;
      const uintmax_t size = fs::file_size(entry.path(), ec);
      if (!ec) return size;
    }
  }
  return std::nullopt;
}

TEST_F(IngestTest, LargeUploadIsWrittenStraightIntoItsInboxFileAsItArrives) {
  TempDir tmp;
  // The value is copied at once, because the pointer from getenv may no longer hold after setenv.
  // TMPDIR then points to an empty folder, where a copy spooled to the usual temporary place would
  // be seen.
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  std::string content(60 << 20, '\0');
  // The bytes repeat after 251, a prime, so the pattern does not line up with buffers sized in
  // powers of two, and a block that was lost, doubled or moved changes the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const std::string request = Upload("big.pdf", content);
  // All but the last 4 MiB: at least the content sent so far, less what the
  // connection and the form reader may still be holding, is in the file.
  const size_t part = request.size() - (4 << 20);
  RawConnection conn(server.port());
  conn.Send(std::string_view(request).substr(0, part));
  // About 56 MiB have been sent and 50 MiB must be in the file, which leaves some 6 MiB for
  // buffers on the way. The request is still unfinished here, so the file can only have grown
  // while the body was arriving.
  EXPECT_TRUE(Eventually([&] { return UploadFileSize(inbox()).value_or(0) >= (50u << 20); }));
  EXPECT_TRUE(Listing(tmp.path()).empty());
  conn.Send(std::string_view(request).substr(part));
  auto response = conn.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, kProcessed);

  auto doc = proc->GetDocument(IdOf(content));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(fs::file_size(doc->PDFPath), content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 60 MiB.
  EXPECT_TRUE(ReadTestFile(doc->PDFPath) == content);
  EXPECT_TRUE(Listing(inbox()).empty());
  EXPECT_TRUE(Listing(tmp.path()).empty());
  // The environment belongs to the whole process, so a variable that was not set before is removed
  // again and not left empty.
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Files this process writes may grow to `bytes` and no further while it
// lives: a write past that fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. It is ignored before the limit is lowered, so that a
    // write past the limit returns an error the server can report.
    oldAction = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Only the soft limit is lowered. The hard limit stays where it was, which lets the destructor
    // raise the soft one again without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldAction);
  }
  // A copy would put the old limit and signal handler back a second time, perhaps while the first
  // object is still meant to hold.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved{};
  sighandler_t oldAction;
};

TEST_F(IngestTest, UploadThatCannotBeWrittenIsAnsweredAfterTheWholeFormAndLeavesNothing) {
  const std::string large(3 << 20, 'w');    // written while it arrives
  const std::string small(500 << 10, 's');  // written at once at the end
  struct Case {
    const char* name;
    std::string request;
    rlim_t limit;
    std::string status;
    std::string body;
  };
  // The third case fails in both ways, as its file passes the limit and its form is broken. The
  // form error is the one answered, so the server must read the form to its end before it reports
  // the failed write.
  const Case cases[] = {
      {"large upload", Upload("big.pdf", large), 1 << 20, "500 Internal Server Error",
       "Failed to write file: write " + inbox() + "/big.pdf: file too large\n"},
      {"small upload", Upload("small.pdf", small), 100 << 10, "500 Internal Server Error",
       "Failed to write file: write " + inbox() + "/small.pdf: file too large\n"},
      {"large upload in a malformed form", BrokenAfterUpload("big.pdf", large), 1 << 20,
       "400 Bad Request", "Failed to parse form: multipart: NextPart: EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawResponse response;
    {
      // The server runs in this same process, which is why the limit reaches it. The inner block
      // lifts the limit before the checks, so they and their output are not subject to it.
      FileSizeLimit limit(c.limit);
      response = Send(c.request);
    }
    EXPECT_EQ(response.statusLine, "HTTP/1.1 " + c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(Listing(inbox()).empty());
  }
  // An upload that was not written whole must not go to analysis.
  EXPECT_EQ(fake.requestCount(), 0u);
  EXPECT_TRUE(proc->ListDocuments().empty());
}

TEST_F(IngestTest, CurlUploadGetsContinueAndCompletes) {
  const std::string file = home / "photo.jpg";
  // Large enough for curl to ask for a 100 Continue before it sends the body.
  WriteTestFile(file, std::string(3 << 20, 'j'));
  // With -v curl prints the response headers to its error output; 2>&1 brings them into the pipe,
  // where the test looks for the interim answer.
  const std::string command = "curl -sS -v -F 'file=@" + file +
                              "' http://127.0.0.1:" + std::to_string(server.port()) +
                              "/ingest 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Read to the end before pclose, so curl is not stopped by a full or closed pipe and its exit
  // status is its own.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("< HTTP/1.1 100 Continue"), std::string::npos) << output;
  EXPECT_NE(output.find(kProcessed), std::string::npos) << output;
  EXPECT_NE(proc->GetDocument(IdOf(std::string(3 << 20, 'j'))), nullptr);
}

TEST_F(IngestTest, ClientThatLeavesAfterSendingStillGetsItsDocumentArchived) {
  // The delay keeps the analysis running after the client has closed its connection, so the
  // archiving has to finish with nobody left to answer.
  fake.ReplyWith({.body = FakeAnalysisServer::ChatReply(R"({"category":"bill"})"), .delay = 200ms});
  {
    RawConnection conn(server.port());
    conn.Send(Upload("left.pdf", "left behind"));
    conn.Close();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // No response marks the end here, so the archive is polled, for ten seconds at most.
  while (proc->GetDocument(IdOf("left behind")) == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(proc->GetDocument(IdOf("left behind")), nullptr);
}

TEST_F(IngestTest, UploadsBesideTheWatcherAreArchivedOnceEach) {
  LogCapture logs;
  auto w = watcher::New(proc.get(), inbox());
  ASSERT_TRUE(w);
  // Watch does not return until Stop is called, so it needs a thread of its own.
  std::thread watching([&] { (*w)->Watch(); });
  fake.ReplyWith({.body = FakeAnalysisServer::ChatReply(R"({"category":"bill"})"), .delay = 20ms});

  // 8 names, 12 contents: the same name carries different contents, and the
  // same content arrives under different names.
  constexpr int kUploads = 24, kContents = 12, kNames = 8;
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([this, i] {
      // Upload 0 and upload 8 are both up0.pdf with different contents, while uploads 0 and 12
      // carry the same content as up0.pdf and up4.pdf. Each content is sent twice in all.
      auto response = Exchange(server.port(), Upload("up" + std::to_string(i % kNames) + ".pdf",
                                                     "content " + std::to_string(i % kContents)));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, kProcessed);
    });
  }
  for (auto& client : clients) client.join();

  // Give the watcher time to see every creation event and pass on each.
  std::this_thread::sleep_for(1500ms);
  (*w)->Stop();
  watching.join();

  // Both the second upload of a content and the watcher's view of the same files must end without
  // another analysis, so the count equals the number of contents.
  EXPECT_EQ(fake.requestCount(), static_cast<size_t>(kContents));
  EXPECT_EQ(proc->ListDocuments().size(), static_cast<size_t>(kContents));
  for (int i = 0; i < kContents; ++i) {
    auto doc = proc->GetDocument(IdOf("content " + std::to_string(i)));
    ASSERT_NE(doc, nullptr) << i;
    EXPECT_EQ(ReadTestFile(doc->PDFPath), "content " + std::to_string(i));
  }
  EXPECT_TRUE(Listing(inbox()).empty());
  // The watcher may find that a file it was told of is already gone or archived; it must not
  // report that as a failure.
  for (const std::string& message : logs.messages()) {
    EXPECT_EQ(message.find("Failed"), std::string::npos) << message;
  }
}

// The watcher beside the server, with shortened pauses.
class IngestBesideWatcherTest : public IngestTest {
 protected:
  // Not part of SetUp, so a test can prepare the service's replies before the watcher starts.
  void StartWatching() {
    auto made = watcher::New(proc.get(), inbox(), watching);
    ASSERT_TRUE(made) << made.error().text();
    w = std::move(*made);
    watchThread = std::thread([this] { w->Watch(); });
  }
  // The watcher is stopped and its thread joined before the server goes down. A test that never
  // started it has no watcher and no thread to join.
  void TearDown() override {
    if (w) {
      w->Stop();
      watchThread.join();
    }
    IngestTest::TearDown();
  }
  bool logged(const std::string& prefix) const {
    for (const std::string& m : logs.messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
  size_t countLogged(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& m : logs.messages()) n += m.starts_with(prefix);
    return n;
  }

  // openStillness and the first retry pause are cut to a second or less so that tests can wait
  // them out; the sleeps and expectations below count on these values.
  watcher::Settings watching{.openStillness = 1s, .firstRetryPause = 200ms};
  LogCapture logs;
  // Uses the base fixture's processor through a plain pointer. Members of the derived class are
  // destroyed first, so the watcher is gone before the processor.
  std::unique_ptr<watcher::Watcher> w;
  std::thread watchThread;
};

TEST_F(IngestBesideWatcherTest, SameNameDroppedDuringAnUploadIsArchivedToo) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& content)> drop;
  };
  const Case cases[] = {
      {"by rename",
       [this](const std::string& path, const std::string& content) {
         // Written outside the watched folder and then renamed, so the file appears in the inbox
         // whole and in one step. The other case writes it in place, where it can be seen half
         // done.
         WriteTestFile(home / "elsewhere.pdf", content);
         ASSERT_EQ(::rename((home / "elsewhere.pdf").c_str(), path.c_str()), 0);
       }},
      {"by write",
       [](const std::string& path, const std::string& content) { WriteTestFile(path, content); }},
  };
  fake.ReplyWith({.body = FakeAnalysisServer::ChatReply(R"({"category":"bill"})"), .delay = 500ms});
  StartWatching();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uploaded = "uploaded " + std::to_string(round);
    const std::string dropped = testing::PdfWith("dropped " + std::to_string(round++));
    std::thread client([&] {
      auto response = Exchange(server.port(), Upload("scan.pdf", uploaded));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, kProcessed);
    });
    // The analysis takes 500 ms, so after 250 ms the upload is normally still being worked on when
    // another file takes the same name.
    std::this_thread::sleep_for(250ms);
    c.drop(inbox() + "/scan.pdf", dropped);
    client.join();
    // The upload is answered by now, but the dropped file goes through the watcher in its own
    // time. An empty inbox alone would not prove that it was archived.
    ASSERT_TRUE(Eventually([&] {
      const ArchiveState now = ReadArchive(base());
      return now.inbox.empty() && now.Find(IdOf(dropped)) != nullptr;
    }));

    const ArchiveState disk = ReadArchive(base());
    ExpectConsistent(disk);
    ASSERT_NE(disk.Find(IdOf(uploaded)), nullptr);
    ASSERT_NE(disk.Find(IdOf(dropped)), nullptr);
    // Checks the bytes too, since with one name for both files each ID could otherwise end up with
    // the other's content.
    EXPECT_EQ(ReadTestFile(disk.Find(IdOf(uploaded))->PDFPath), uploaded);
    EXPECT_EQ(ReadTestFile(disk.Find(IdOf(dropped))->PDFPath), dropped);
  }
  EXPECT_FALSE(logged("Failed"));
  EXPECT_FALSE(logged("Processing: " + inbox() + "/.tessaly"));
}

TEST_F(IngestBesideWatcherTest, FailedUploadStaysUnderItsInboxNameAndIsTriedAgainWhenItMayPass) {
  struct Case {
    std::string name;
    CannedReply refusal;
    bool triedAgain;
  };
  const Case cases[] = {
      {"busy.pdf", {.status = 503, .body = "busy", .headers = {{"Retry-After", "1"}}}, true},
      {"refused.pdf", {.status = 401, .body = "bad key"}, false},
  };
  StartWatching();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    // The first call is refused and later ones get the default reply, so the outcome depends on
    // whether the watcher tries again. The counter is atomic because the service answers on
    // another thread.
    fake.SetHandler([&](const testing::RecordedRequest&) {
      return calls++ == 0 ? c.refusal : FakeAnalysisServer::DefaultReply();
    });
    const std::string content = "content of " + c.name;
    testing::RawResponse response = Send(Upload(c.name, content));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(response.body, "Failed to process file: Kimi analysis failed: API error " +
                                 std::to_string(c.refusal.status) + ": " + c.refusal.body + "\n");
    EXPECT_EQ(ReadTestFile(inbox() + "/" + c.name), content);
    EXPECT_EQ(ReadArchive(base()).inbox, std::set<std::string>{c.name});

    // A 503 may pass, so the watcher makes a second call, which succeeds and empties the inbox. A
    // 401 would be answered the same way again, so one call is all there is.
    if (c.triedAgain) {
      ASSERT_TRUE(Eventually([&] {
        const ArchiveState now = ReadArchive(base());
        return now.inbox.empty() && now.Find(IdOf(content)) != nullptr;
      }));
      EXPECT_EQ(calls.load(), 2);
    } else {
      // Longer than the one second of stillness and the 200 ms retry pause, so a second attempt
      // would have begun by now.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(ReadArchive(base()).inbox, std::set<std::string>{c.name});
      // Cleared by hand so that the refused file does not stay behind in the watched inbox.
      fs::remove(inbox() + "/" + c.name);
    }
    // Every run names the inbox name, never the temporary one.
    EXPECT_EQ(countLogged("Processing: " + inbox() + "/" + c.name), c.triedAgain ? 2u : 1u);
    ExpectConsistent(ReadArchive(base()));
  }
  EXPECT_FALSE(logged("Processing: " + inbox() + "/."));
}

TEST_F(IngestTest, EmptyUploadsAndNamesWithControlCharactersAreRefused) {
  struct Case {
    std::string request;
    std::string body;
  };
  // The names are checked after percent-decoding: %00 is a NUL, %0A a line feed, %7F the delete
  // character. The last case has its control character in the directory part, which is refused too
  // although directories are dropped from names.
  const std::string badName = "Invalid file name: control characters are not allowed\n";
  const Case cases[] = {
      {Upload("empty.pdf", ""), "Empty file: there is nothing to archive\n"},
      {UploadNamedRaw("x.pdf%00.txt", "nul"), badName},
      {UploadNamedRaw("a%0AFORGED.pdf", "line feed"), badName},
      {UploadNamedRaw("tab%09.pdf", "tab"), badName},
      {UploadNamedRaw("del%7F.pdf", "del"), badName},
      {UploadNamedRaw("dir%01%2Fx.pdf", "in a directory part"), badName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testing::RawResponse response = Send(c.request);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(response.body, c.body);
  }
  const ArchiveState disk = ReadArchive(base());
  EXPECT_TRUE(disk.inbox.empty());
  // Without an index file, none of the refused uploads was committed.
  EXPECT_FALSE(disk.indexExists);
  EXPECT_EQ(fake.requestCount(), 0u);
  // A name with UTF-8 beyond ASCII is no control character.
  EXPECT_EQ(Send(UploadNamedRaw("%C3%A9t%C3%A9.pdf", "summer")).body, kProcessed);
  // %C3%A9 is the two-byte UTF-8 form of é; both bytes are above the ASCII range and must not be
  // taken for control characters.
  EXPECT_EQ(proc->GetDocument(IdOf("summer"))->Filename, "été.pdf");
}

TEST_F(IngestTest, UploadWhoseIndexCannotBeSavedIsArchivedOnceAfterTheNextStart) {
  // The reply describes an expense, which normally brings a ledger row, so a row written too early
  // or twice can be noticed.
  fake.ReplyWith({.body = FakeAnalysisServer::ChatReply(
                      R"({"category":"receipt","is_expense":true,"amount":"9"})")});
  // A plain file in the place of the folder makes saving the index fail, while the rest of the
  // data folder can still be written.
  WriteTestFile(base() + "/index", "a file where the index folder should be");
  // Taken from the inbox at the next start, like a dropped file.
  const std::string receipt = testing::PdfWith("receipt");
  EXPECT_EQ(Send(Upload("receipt.pdf", receipt)).body, kProcessed);
  ArchiveState disk = ReadArchive(base());
  EXPECT_EQ(disk.inbox, std::set<std::string>{"receipt.pdf"});
  // No ledger row may exist for a document the index does not hold; otherwise archiving it again
  // after the restart would give it two.
  EXPECT_TRUE(disk.ledgerRows.empty());

  // Mended and started again: archived once more, with one ledger row.
  fs::remove(base() + "/index");
  fs::create_directories(base() + "/index");
  // A second processor on the same folders plays the part of the new start and knows only what is
  // on disk. The fixture's first one gets no more work.
  std::unique_ptr<processor::Processor> restarted = testing::OpenProcessor(base(), fake.url());
  auto w = watcher::New(restarted.get(), inbox(), {.openStillness = 200ms});
  ASSERT_TRUE(w);
  std::thread watching([&] { (*w)->Watch(); });
  // The result is kept and asserted after the join: an assertion that left the test here would
  // destroy a running thread object, which ends the program.
  const bool archived = Eventually([&] { return ReadArchive(base()).inbox.empty(); });
  (*w)->Stop();
  watching.join();
  ASSERT_TRUE(archived);

  disk = ReadArchive(base());
  ExpectConsistent(disk);
  ASSERT_EQ(disk.index.size(), 1u);
  EXPECT_EQ(disk.index[0].ID, IdOf(receipt));
  EXPECT_EQ(disk.RowsFor(IdOf(receipt)), 1u);
  // One analysis for the upload and one after the restart, because the first result was not kept.
  EXPECT_EQ(fake.requestCount(), 2u);
}

}  // namespace
}  // namespace tessaly::api
