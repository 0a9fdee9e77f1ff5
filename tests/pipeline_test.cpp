/*
 * Runs the document pipeline end to end against a temporary folder and a fake analysis server. The
 * usual test arranges the server's reply, drops a file into the inbox, hands its path to
 * ProcessFile, and then compares the store, the records, the ledger, the journal, the log and the
 * inbox with what that input should leave behind. Expected paths can be worked out ahead because a
 * document's ID depends on its content alone. Faults are made by putting a file where a folder
 * belongs or the reverse, and concurrent runs are lined up through the server's handler. Tests
 * that need something on disk before start-up open a processor of their own, since the fixture's
 * is already open when a test body begins.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "common/timestamp.h"
#include "processor/index_journal.h"
#include "processor/kimi_client.h"
#include "processor/processor.h"
#include "tests/support/archive_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_analysis_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_processor.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

namespace fs = std::filesystem;
using testing::CannedReply;
using testing::Eventually;
using testing::FakeAnalysisServer;
using testing::IdOf;
using testing::LogCapture;
using testing::OpenProcessor;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

using namespace std::chrono_literals;

// A chat reply whose content is the result object for `r`.
CannedReply Reply(const KimiResult& r) {
  // All seven keys are written whatever `r` holds, so a field the caller leaves out travels with
  // its default value instead of being absent from the reply.
  JsonWriter json;
  json.BeginObject();
  json.Key("category"), json.String(r.Category);
  json.Key("summary"), json.String(r.Summary);
  json.Key("full_text"), json.String(r.FullText);
  json.Key("is_expense"), json.Bool(r.IsExpense);
  json.Key("amount"), json.String(r.Amount);
  json.Key("vendor"), json.String(r.Vendor);
  json.Key("date"), json.String(r.Date);
  json.EndObject();
  return CannedReply{.body = FakeAnalysisServer::ChatReply(json.str())};
}

// The mask can be read only by setting it, so it is set to 0 and put back at once. A file created
// by another thread between the two calls would miss the mask, so call this while no run is
// writing.
mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
mode_t ModeOf(const std::string& path) {
  // The zeroed `st` makes a failed stat return mode 0 after the failure is recorded, since EXPECT
  // does not leave the function. The 0777 mask drops the file type bits, so the result compares
  // directly with an octal permission.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Holds every analysis call until `count` of them have arrived, so that the
// runs behind them reach the catalogue together.
class AnalysisGate {
 public:
  // `count` must match the number of analysis calls the test will cause: with fewer, each of them
  // sits out the whole timeout in Pass.
  explicit AnalysisGate(int count) : left_(count) {}
  CannedReply Pass(const CannedReply& reply) {
    // Each caller counts itself in and then sleeps with the mutex released, which is what lets the
    // next one in. With a count of 8, the first seven wait and the eighth brings `left_` to 0 and
    // wakes them. Later calls find it at or below 0 and go straight through.
    std::unique_lock lock(mu_);
    if (--left_ <= 0) opened_.notify_all();
    // The limit turns a call that fails to arrive into a late reply instead of a test that hangs
    // for good.
    opened_.wait_for(lock, std::chrono::seconds(10), [this] { return left_ <= 0; });
    return reply;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  int left_;  // guarded by mu_
};

// Counts the times a file named `name` is renamed into `dir`.
class RenameCounter {
 public:
  RenameCounter(const std::string& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0) << dir;
  }
  ~RenameCounter() { ::close(fd_); }
  int Count() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) ++count_;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

class PipelineTest : public ::testing::Test {
 protected:
  // Drops `content` into the inbox as `name` and returns its path.
  std::string Drop(const std::string& name, const std::string& content) {
    const std::string path = inbox() + "/" + name;
    WriteTestFile(path, content);
    return path;
  }
  std::string base() const { return home / "documents"; }
  std::string inbox() const { return base() + "/inbox"; }
  std::string ledger() const { return base() + "/exports/expenses.csv"; }

  // The order of these members matters. `proc` is initialised from base() and fake.url(), so the
  // folder and the server must exist first, and the log capture must be in place to see what
  // opening logs. Destruction runs backwards, so the processor is gone before anything it uses.
  TempDir home;
  FakeAnalysisServer fake;
  LogCapture logs;
  std::unique_ptr<Processor> proc = OpenProcessor(base(), fake.url());
};

TEST_F(PipelineTest, ArchivesAnExpenseEverywhereByteForByte) {
  const std::string content = "%PDF-1.7 receipt";
  const std::string id = IdOf(content);
  // The values carry quotes, an angle bracket, an ampersand and a line break, so that each output
  // shows how it escapes them. The record keeps them as they are, while the ledger doubles the
  // vendor's inner quotes and wraps the field in another pair.
  fake.ReplyWith(Reply({.Category = "Receipt",
                        .Summary = "Lunch at <Joe's> & co.",
                        .FullText = "JOE'S DINER\nTotal $12.50",
                        .IsExpense = true,
                        .Amount = "$12.50",
                        .Vendor = "Joe's \"Diner\"",
                        .Date = "2025-03-04"}));
  const std::string path = Drop("receipt.pdf", content);

  ASSERT_TRUE(proc->ProcessFile(path));

  DocumentRef doc = proc->GetDocument(id);
  ASSERT_NE(doc, nullptr);
  const std::string storePath = base() + "/store/" + id + ".pdf";
  const std::string recordPath = base() + "/records/receipt/" + id + ".md";
  EXPECT_EQ(doc->Hash, Sha256Hex(content));
  EXPECT_EQ(doc->Filename, "receipt.pdf");
  EXPECT_EQ(doc->Category, "Receipt");
  EXPECT_EQ(doc->PDFPath, storePath);
  EXPECT_EQ(doc->RecordPath, recordPath);
  // The exact moment cannot be known ahead, so only the offset from UTC is checked here. The time
  // itself is taken from the document when the expected record is built below.
  EXPECT_EQ(doc->ProcessedAt.offset, Timestamp::Now().offset);

  EXPECT_EQ(ReadTestFile(storePath), content);
  EXPECT_EQ(ReadTestFile(recordPath),
            "# receipt.pdf\n\n**ID:** " + id +
                "  \n**Original File:** receipt.pdf  \n**Category:** Receipt  \n**Processed:** " +
                FormatRFC3339(doc->ProcessedAt) + "  \n**Stored PDF:** " + storePath +
                "\n\n## Summary\n\nLunch at <Joe's> & co.\n\n## Full Text\n\nJOE'S DINER\nTotal "
                "$12.50\n");
  // The summary is expected in quotes although it holds no comma, quote or line break, so this row
  // also pins down the quoting of that column.
  EXPECT_EQ(ReadTestFile(ledger()), "id,date,vendor,amount,category,summary,pdf_path\n" + id +
                                        ",2025-03-04,\"Joe's \"\"Diner\"\"\",$12.50,Receipt,"
                                        "\"Lunch at <Joe's> & co.\"," +
                                        storePath + "\n");
  // The journal holds the document; a save writes the index form of it.
  ASSERT_TRUE(proc->saveIndex());
  EXPECT_EQ(ReadTestFile(base() + "/index/master.json"), IndexJson({doc}));
  EXPECT_FALSE(fs::exists(path));
  // The whole log is compared, so an extra line from opening, archiving or saving would fail the
  // test as surely as a missing one.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "Processing: " + path,
                                 "Processed: receipt.pdf -> Receipt (" + id + ")",
                             }));

  // The expected modes are worked out from the mask in force, so the test does not depend on the
  // user's setting. With a mask of 002 the stored file is 0664 while the record stays 0644; with
  // 022 both come to 0644.
  const mode_t mask = Umask();
  EXPECT_EQ(ModeOf(storePath), 0666 & ~mask);
  EXPECT_EQ(ModeOf(recordPath), 0644 & ~mask);
  EXPECT_EQ(ModeOf(base() + "/records/receipt"), 0755 & ~mask);
  EXPECT_EQ(ModeOf(base() + "/index/master.json"), 0644 & ~mask);

  // The index loads back into a new processor as the same document.
  std::unique_ptr<Processor> reloaded = OpenProcessor(base());
  ASSERT_NE(reloaded->GetDocument(id), nullptr);
  // Comparing the index form of both documents covers every field the index holds without naming
  // them one by one.
  EXPECT_EQ(IndexJson({reloaded->GetDocument(id)}), IndexJson({doc}));
}

// The stored name takes the last extension in lower case but keeps its spelling: photo.jpeg stays
// .jpeg and photo.JPG becomes .jpg, though both are sent as image/jpeg. In archive.tar.pdf only
// .pdf counts.
TEST_F(PipelineTest, StoreNamesAndMediaTypes) {
  struct Case {
    std::string name, storedExt, mediaType;
  } cases[] = {
      {"scan.PDF", ".pdf", "application/pdf"},
      {"photo.jpeg", ".jpeg", "image/jpeg"},
      {"photo.JPG", ".jpg", "image/jpeg"},
      {"shot.Png", ".png", "image/png"},
      {"archive.tar.pdf", ".pdf", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs bytes of its own. With shared content the second case would be a duplicate,
    // deleted without a request and without a stored file under its extension.
    const std::string content = "bytes of " + c.name;
    ASSERT_TRUE(proc->ProcessFile(Drop(c.name, content)));
    EXPECT_EQ(ReadTestFile(base() + "/store/" + IdOf(content) + c.storedExt), content);
    // Runs follow one another here, so the last recorded request is the one this case caused. The
    // file travels inside it as a base64 data URL that names the media type.
    const std::string body = fake.requests().back().body;
    EXPECT_NE(body.find("\"url\":\"data:" + c.mediaType + ";base64,"), std::string::npos);
  }
}

// The folder name is the category in lower case with spaces and slashes turned into dashes, so
// "../x" becomes the single name "..-x" and cannot climb out of the records folder. A category of
// ".", ".." or nothing gives no usable name, and its record goes directly into records.
TEST_F(PipelineTest, RecordFoldersFollowTheCategory) {
  struct Case {
    std::string category, folder;
  } cases[] = {
      {"Bank Statement", "records/bank-statement"},
      {"../x", "records/..-x"},
      {".", "records"},
      {"..", "records"},
      {"", "records"},
      {"Tax/Return", "records/tax-return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    const std::string content = "doc for " + c.category;
    fake.ReplyWith(Reply({.Category = c.category, .Summary = "s"}));
    // The same inbox name can serve every case because a successful run removes its input.
    ASSERT_TRUE(proc->ProcessFile(Drop("d.png", content)));
    const std::string id = IdOf(content);
    const std::string recordPath = base() + "/" + c.folder + "/" + id + ".md";
    EXPECT_TRUE(fs::exists(recordPath)) << recordPath;
    ASSERT_NE(proc->GetDocument(id), nullptr);
    EXPECT_EQ(proc->GetDocument(id)->RecordPath, recordPath);
    // Only the folder name is altered; the document keeps the category exactly as the analysis
    // gave it.
    EXPECT_EQ(proc->GetDocument(id)->Category, c.category);
  }
}

TEST_F(PipelineTest, FallbackReplyIsArchivedAsOtherWithoutLedgerRow) {
  // The reply is a valid chat message whose content is not the expected result object. That counts
  // as a success with substitute values, and the raw text is kept as the full text so that nothing
  // the service said is lost.
  fake.ReplyWith(CannedReply{.body = FakeAnalysisServer::ChatReply("I cannot read this.")});
  const std::string content = "blurry";
  ASSERT_TRUE(proc->ProcessFile(Drop("blurry.jpg", content)));
  DocumentRef doc = proc->GetDocument(IdOf(content));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Category, "other");
  EXPECT_EQ(doc->Summary, "Failed to parse document");
  EXPECT_EQ(doc->FullText, "I cannot read this.");
  EXPECT_TRUE(fs::exists(base() + "/records/other/" + doc->ID + ".md"));
  // The fallback is not an expense, and the ledger file does not come into being before there is a
  // row to write.
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(PipelineTest, DuplicatesAreDeletedWithoutAnalysis) {
  const std::string content = "same bytes";
  const std::string id = IdOf(content);
  ASSERT_TRUE(proc->ProcessFile(Drop("first.pdf", content)));
  // Taken after the first run and compared at the end, this shows that a duplicate adds nothing to
  // the journal.
  const std::string journal = ReadTestFile(base() + "/index/journal");

  // Two of these names would be refused as unsupported if their content were new. They succeed
  // here because the lookup by content comes before the check of the extension.
  for (std::string name : {"copy.pdf", "copy.txt", "no-extension"}) {
    SCOPED_TRACE(name);
    const std::string path = Drop(name, content);
    // The log grows through the whole test, so its length before the run marks where this run's
    // messages start.
    const size_t before = logs.messages().size();
    ASSERT_TRUE(proc->ProcessFile(path));
    EXPECT_FALSE(fs::exists(path));
    const auto messages = logs.messages();
    EXPECT_EQ(
        std::vector<std::string>(messages.begin() + static_cast<long>(before), messages.end()),
        (std::vector<std::string>{"Processing: " + path,
                                  "Already processed: " + path + " (hash: " + id + ")"}));
  }
  EXPECT_EQ(fake.requestCount(), 1u);
  // The document keeps the name it was first archived under; later copies do not rename it.
  EXPECT_EQ(proc->GetDocument(id)->Filename, "first.pdf");
  EXPECT_EQ(ReadTestFile(base() + "/index/journal"), journal);
}

// A symbolic link in the inbox is archived as the file it names; the link is
// removed afterwards, and the file it names is left alone.
TEST_F(PipelineTest, LinkInTheInboxIsRemovedOnceArchived) {
  const std::string target = home / "elsewhere.pdf";
  WriteTestFile(target, "linked scan");
  const std::string link = inbox() + "/linked.pdf";
  fs::create_directories(inbox());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  ASSERT_TRUE(proc->ProcessFile(link));
  const DocumentRef doc = proc->GetDocument(IdOf("linked scan"));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(ReadTestFile(doc->PDFPath), "linked scan");
  // The status is taken of the link itself. A plain exists() follows links, so a link left behind
  // would pass for removed if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadTestFile(target), "linked scan");
}

// The cases run in order and build on each other: a reply or a blocked folder set up by one stays
// until a later one changes it. That is why the blocked image case arranges nothing and the last
// case first frees the store. Keep the order when adding a case.
TEST_F(PipelineTest, FailuresLeaveTheInputInPlace) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string file;
    std::string error;  // with {base} and {id} filled in below
  };
  // All cases share one content, which works only while none of them archives it. If one did, the
  // cases after it would be treated as duplicates and succeed.
  const std::string content = "fails";
  const std::string id = IdOf(content);
  auto blockWithFile = [this](const std::string& dir) { WriteTestFile(base() + "/" + dir, "x"); };
  // Removes the plain file that stood in the folder's place, so that the next run can create the
  // folder.
  auto unblock = [this](const std::string& dir) { fs::remove(base() + "/" + dir); };
  std::vector<Case> cases = {
      {"text file", [] {}, "notes.txt", "unsupported file type: .txt"},
      {"no extension", [] {}, "README", "unsupported file type: "},
      {"upper-case text extension", [] {}, "NOTES.TXT", "unsupported file type: .txt"},
      {"analysis error", [&] { fake.ReplyWith({.status = 500, .body = "boom"}); }, "a.pdf",
       "Kimi analysis failed: API error 500: boom"},
      {"store blocked, pdf",
       [&] { fake.ReplyWith(Reply({.Category = "tax"})), blockWithFile("store"); }, "a.pdf",
       "failed to store PDF: open {base}/store/{id}.pdf: not a directory"},
      {"store blocked, image", [] {}, "a.png",
       "failed to store file: open {base}/store/{id}.png: not a directory"},
      {"records blocked", [&] { unblock("store"), blockWithFile("records"); }, "a.pdf",
       "failed to write record: mkdir {base}/records: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string path = Drop(c.file, content);
    auto status = proc->ProcessFile(path);
    ASSERT_FALSE(status);
    std::string expected = c.error;
    for (auto [key, value] : {std::pair{"{base}", base()}, std::pair{"{id}", id}}) {
      // Replaces until no placeholder is left. The loop ends because neither value contains the
      // placeholder it stands in for.
      for (size_t at; (at = expected.find(key)) != std::string::npos;) {
        expected.replace(at, std::string_view(key).size(), value);
      }
    }
    EXPECT_EQ(status.error().text(), expected);
    // The input must survive each failure unchanged so that it can be tried again. The test then
    // removes it itself, as the run did not.
    EXPECT_EQ(ReadTestFile(path), content);
    EXPECT_EQ(proc->GetDocument(id), nullptr);
    fs::remove(path);
  }

  auto missing = proc->ProcessFile(inbox() + "/gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to read file: open " + inbox() + "/gone.pdf: no such file or directory");
}

TEST_F(PipelineTest, IndexThatCannotBeSavedKeepsTheInput) {
  // Written after the fixture has opened its processor, so start-up succeeds and the fault first
  // shows when the run tries to save.
  WriteTestFile(base() + "/index", "not a directory");
  const std::string content = "keep me";
  const std::string path = Drop("keep.pdf", content);
  // A failed save does not fail the run: the document is served from memory and the fault is
  // logged. The input is kept because its removal depends on the document being saved.
  ASSERT_TRUE(proc->ProcessFile(path));
  EXPECT_NE(proc->GetDocument(IdOf(content)), nullptr);
  EXPECT_EQ(ReadTestFile(path), content);
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Failed to save index: mkdir " + base() + "/index: not a directory"),
            messages.end());
}

// An index that cannot be saved for a while: the document is served at once,
// its inputs wait in the inbox while the save is tried again, and go once a
// save holds the document, with no second analysis.
TEST_F(PipelineTest, AnIndexSavedLaterTakesTheInputsThatWaitedForIt) {
  struct Case {
    std::string name;
    bool upload;  // else dropped into the inbox
    // Make the save fail, as root too, and mend it; with the failure's start.
    std::function<void(const std::string&index)> block, mend;
    std::string failure;
  };
  auto fileForFolder = [](const std::string& index) {
    fs::remove_all(index);
    WriteTestFile(index, "a file where the index folder should be");
  };
  auto removeFile = [](const std::string& index) { fs::remove(index); };
  // The journal and the index both: a save that cannot append to the journal
  // rewrites the index instead.
  auto folderForFile = [](const std::string& index) {
    // A file cannot be renamed over a folder, and the entry inside keeps a plain remove from
    // clearing the folder away.
    for (const char* name : {"/master.json", "/journal"}) {
      fs::remove(index + name);
      fs::create_directories(index + name + "/in the way");
    }
  };
  auto removeFolder = [](const std::string& index) {
    fs::remove_all(index + "/master.json");
    fs::remove_all(index + "/journal");
  };
  // Where the final rename fails, only the start of the message is given, because the temporary
  // file's name goes on with a process number and a counter.
  const std::vector<Case> cases = {
      {"drop, index folder a file", false, fileForFolder, removeFile,
       "mkdir {index}: not a directory"},
      {"upload, index folder a file", true, fileForFolder, removeFile,
       "mkdir {index}: not a directory"},
      {"drop, index file a folder", false, folderForFile, removeFolder,
       "rename {index}/master.json.tmp-"},
      {"upload, index file a folder", true, folderForFile, removeFolder,
       "rename {index}/master.json.tmp-"},
  };
  // The reply is an expense so that the ledger shows whether retries and the copy add a row more
  // than once.
  fake.ReplyWith(Reply({.Category = "receipt", .IsExpense = true, .Amount = "$4"}));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own root and its own content, so neither a saved index nor a known
    // document carries over from the case before.
    const std::string root = home / ("root " + std::to_string(n));
    const std::string index = root + "/index";
    const std::string content = "%PDF-1.7 saved later " + std::to_string(n++);
    const std::string id = IdOf(content);
    // Opened directly to shorten the pauses between save attempts: they start at 50 ms and are
    // capped at 200 ms, which lets the test see several failures quickly.
    auto opened = Processor::Open({.baseDir = root,
                                   .analyzer = std::make_unique<KimiClient>(
                                       KimiSettings{.apiKey = "k", .apiURL = fake.url()}),
                                   .resave = {.firstPause = 50ms, .maxPause = 200ms}});
    ASSERT_TRUE(opened);
    std::unique_ptr<Processor> later = std::move(*opened);
    // One save succeeds first, so the fault sets in on a processor that was working, with its
    // index already on disk.
    ASSERT_TRUE(later->saveIndex());
    fs::create_directories(root + "/inbox");
    c.block(index);
    const size_t calls = fake.requestCount();

    std::string path = root + "/inbox/scan.pdf";
    if (c.upload) {
      // An upload's bytes go in through its own descriptor. While its save is outstanding the
      // content is found in the inbox as scan.pdf, even after the upload object has gone, so the
      // checks below serve both kinds of input.
      auto upload = later->CreateUpload("scan.pdf");
      ASSERT_TRUE(upload);
      ASSERT_TRUE(WriteAll((*upload)->fd(), content, (*upload)->path()));
      ASSERT_TRUE(later->ProcessUpload(**upload));
    } else {
      WriteTestFile(path, content);
      ASSERT_TRUE(later->ProcessFile(path));
    }
    // Served at once; the input and a copy of it dropped meanwhile wait.
    ASSERT_NE(later->GetDocument(id), nullptr);
    const std::string copy = root + "/inbox/copy.pdf";
    WriteTestFile(copy, content);
    ASSERT_TRUE(later->ProcessFile(copy));
    std::string failure = c.failure;
    // The 7 is the length of "{index}".
    failure.replace(failure.find("{index}"), 7, index);
    // Looks for a failure reported with the longest pause, which means retries have gone on until
    // the cap was reached. The path in the message contains this case's root, so messages of
    // earlier cases do not match.
    auto failedAgain = [&] {
      for (const std::string& message : logs.messages()) {
        if (message.starts_with("Failed to save index: " + failure) &&
            message.ends_with("; trying again in 200 ms")) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(Eventually(failedAgain));
    EXPECT_EQ(ReadTestFile(path), content);
    EXPECT_EQ(ReadTestFile(copy), content);
    // The ledger row waits for the save as well, so no expense is listed for a document that a
    // restart would lose.
    EXPECT_FALSE(fs::exists(root + "/exports/expenses.csv"));

    c.mend(index);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(path) && !fs::exists(copy); }));
    // One analysis serves the input, its copy and all the save attempts.
    EXPECT_EQ(fake.requestCount(), calls + 1);
    // The file is read without waiting, which holds because the row is written before the inputs
    // are removed. Two line breaks mean the header and exactly one row.
    const std::string csv = ReadTestFile(root + "/exports/expenses.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    EXPECT_TRUE(csv.find("\n" + id + ",") != std::string::npos) << csv;
    const auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Saving the index again in 50 ms"),
              messages.end());
    // The first processor is closed before the folder is opened again, so what the second one
    // finds can only have come from disk.
    later.reset();
    std::unique_ptr<Processor> reloaded = OpenProcessor(root);
    EXPECT_NE(reloaded->GetDocument(id), nullptr);
  }
}

// Runs that reach the journal together share the next line, and each run ends
// only once a line that holds its document is on disk; the index file is
// left for the rewrite.
TEST_F(PipelineTest, RunsThatMeetAtTheJournalEndOnceItHoldsThem) {
  constexpr int kRuns = 8;
  std::vector<DocumentRef> existing;
  // Gives the index 2000 documents with 500 characters of text each, about a megabyte, beside
  // which the eight new ones are small. An ID has 12 characters, so 52 zeros fill the hash up to
  // the 64 of a SHA-256 in hex.
  for (int i = 0; i < 2000; ++i) {
    Document d;
    d.ID = IdOf("existing " + std::to_string(i));
    d.Hash = d.ID + std::string(52, '0');
    d.FullText = std::string(500, 'x');
    existing.push_back(std::make_shared<const Document>(std::move(d)));
  }
  WriteTestFile(base() + "/index/master.json", IndexJson(existing));
  // The index is read when a processor opens, so the fixture's own, opened before this file was
  // written, does not know these documents.
  std::unique_ptr<Processor> loaded = OpenProcessor(base(), fake.url());
  AnalysisGate gate(kRuns);
  const CannedReply reply = Reply({.Category = "receipt", .Summary = "s"});
  fake.SetHandler([&](const testing::RecordedRequest&) { return gate.Pass(reply); });

  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string content = "batch " + std::to_string(i);
    const std::string path = Drop(std::to_string(i) + ".pdf", content);
    // The checks run inside the thread, right after its own ProcessFile returns. After the join
    // they would also pass if a run had ended before its document reached the disk.
    runs.emplace_back([&loaded, path, content] {
      EXPECT_TRUE(loaded->ProcessFile(path));
      EXPECT_FALSE(fs::exists(path));
      auto journal = processor::ReadIndexJournal(loaded->BaseDir() + "/index/journal");
      ASSERT_TRUE(journal);
      bool held = false;
      for (const auto& record : journal->records) {
        for (const DocumentRef& doc : record.puts) held = held || doc->ID == IdOf(content);
      }
      EXPECT_TRUE(held) << content;
    });
  }
  for (auto& run : runs) run.join();

  auto journal = processor::ReadIndexJournal(base() + "/index/journal");
  ASSERT_TRUE(journal);
  // How the runs fall together depends on timing: one line if all eight share it, eight if each
  // writes alone. Only these bounds are certain.
  EXPECT_GE(journal->records.size(), 1u);
  EXPECT_LE(journal->records.size(), static_cast<size_t>(kRuns));
  std::unique_ptr<Processor> reloaded = OpenProcessor(base());
  EXPECT_EQ(reloaded->ListDocuments().size(), existing.size() + kRuns);
}

// A write that fails fails for every run of its batch: each input stays.
TEST_F(PipelineTest, FailedSharedWriteKeepsEveryInputOfItsBatch) {
  constexpr int kRuns = 8;
  WriteTestFile(base() + "/index", "not a directory");
  AnalysisGate gate(kRuns);
  const CannedReply reply = Reply({.Category = "receipt", .Summary = "s"});
  fake.SetHandler([&](const testing::RecordedRequest&) { return gate.Pass(reply); });

  std::vector<std::string> paths;
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    paths.push_back(Drop(std::to_string(i) + ".pdf", "kept " + std::to_string(i)));
    // The path is copied into the lambda, because a later push_back may move the strings while
    // this thread is still running.
    runs.emplace_back([this, path = paths.back()] { EXPECT_TRUE(proc->ProcessFile(path)); });
  }
  for (auto& run : runs) run.join();

  EXPECT_EQ(proc->ListDocuments().size(), static_cast<size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(ReadTestFile(paths[i]), "kept " + std::to_string(i));
  const auto messages = logs.messages();
  // Each run reports the failure of the shared write itself, so the same message appears eight
  // times. Messages are compared whole, so one with a note about a retry added to it does not
  // count.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Failed to save index: mkdir " + base() + "/index: not a directory"),
            kRuns);
}

// Unlike a failed save of the index, a failed export does not hold the input back: the document is
// saved, the error is logged and the file leaves the inbox.
TEST_F(PipelineTest, ExpenseThatCannotBeExportedIsStillArchived) {
  WriteTestFile(base() + "/exports", "not a directory");
  fake.ReplyWith(Reply({.Category = "invoice", .IsExpense = true, .Amount = "1"}));
  const std::string content = "invoice";
  const std::string path = Drop("inv.pdf", content);
  ASSERT_TRUE(proc->ProcessFile(path));
  EXPECT_NE(proc->GetDocument(IdOf(content)), nullptr);
  EXPECT_FALSE(fs::exists(path));
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Failed to export expense: open " + ledger() + ": not a directory"),
            messages.end());
}

TEST_F(PipelineTest, SecondContentWithATakenIdFailsAndOverwritesNothing) {
  const std::string content = "collides";
  const std::string id = IdOf(content);
  // A real clash of two IDs is hard to come by, so one is built: the new content's ID joined to a
  // hash that is not its own. The run must compare whole hashes to tell this from a duplicate.
  Document other{.ID = id, .Hash = id + std::string(52, '0'), .Filename = "other.pdf"};
  WriteTestFile(base() + "/index/master.json",
                IndexJson({std::make_shared<const Document>(other)}));
  std::unique_ptr<Processor> loaded = OpenProcessor(base(), fake.url());

  const std::string path = Drop("new.pdf", content);
  auto status = loaded->ProcessFile(path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "document ID " + id + " already belongs to a different content");
  EXPECT_EQ(loaded->GetDocument(id)->Filename, "other.pdf");
  EXPECT_EQ(ReadTestFile(path), content);
  // The clash is found before the analysis, so no request is spent on a file that cannot be
  // archived.
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(PipelineTest, OverlappingRunsArchiveEachContentOnce) {
  constexpr int kContents = 12;
  fake.SetHandler([](const testing::RecordedRequest&) {
    // The pause keeps the first run of a content busy long enough for the others to arrive while
    // its analysis is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Reply({.Category = "receipt", .Summary = "s", .IsExpense = true, .Amount = "1"});
  });
  // Each content arrives under two names, and each of those paths is handed
  // to the pipeline twice.
  std::vector<std::string> paths;
  for (int i = 0; i < kContents; ++i) {
    const std::string content = "content " + std::to_string(i);
    for (std::string name : {"a", "b"}) {
      paths.push_back(Drop(name + std::to_string(i) + ".pdf", content));
      // Two names, each listed twice, make four runs per content, so 12 contents give 48 threads.
      paths.push_back(paths.back());
    }
  }
  std::vector<std::thread> runs;
  for (const std::string& path : paths) {
    runs.emplace_back([this, path] {
      // A hand-over that starts only once an earlier run for its path has
      // archived and removed the file finds nothing to read; any other
      // failure is a fault.
      const Status status = proc->ProcessFile(path);
      if (!status) {
        EXPECT_EQ(status.error().text(),
                  "failed to read file: open " + path + ": no such file or directory");
      }
    });
  }
  for (auto& run : runs) run.join();

  // One request per content shows that overlapping runs share the first one's analysis, whichever
  // path they came by.
  EXPECT_EQ(fake.requestCount(), static_cast<size_t>(kContents));
  EXPECT_EQ(proc->ListDocuments().size(), static_cast<size_t>(kContents));
  size_t stored = 0, records = 0;
  for (auto& entry : fs::directory_iterator(base() + "/store")) stored += entry.is_regular_file();
  for (auto& entry : fs::directory_iterator(base() + "/records/receipt"))
    records += entry.is_regular_file();
  EXPECT_EQ(stored, static_cast<size_t>(kContents));
  EXPECT_EQ(records, static_cast<size_t>(kContents));

  const std::string csv = ReadTestFile(ledger());
  std::set<std::string> ids;
  size_t rows = 0;
  // Walks the ledger line by line: the line at offset 0 is the header, and every other begins with
  // a 12-character ID. Splitting at line breaks is enough because the reply used here has none in
  // its fields.
  for (size_t start = 0, end; (end = csv.find('\n', start)) != std::string::npos; start = end + 1) {
    if (start == 0) {
      EXPECT_EQ(csv.substr(0, end + 1), "id,date,vendor,amount,category,summary,pdf_path\n");
      continue;
    }
    ids.insert(csv.substr(start, 12));
    ++rows;
  }
  EXPECT_EQ(rows, static_cast<size_t>(kContents));
  // As many different IDs as rows means that no document was entered twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kContents));
  for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path)) << path;

  std::unique_ptr<Processor> reloaded = OpenProcessor(base());
  EXPECT_EQ(reloaded->ListDocuments().size(), static_cast<size_t>(kContents));
}

TEST_F(PipelineTest, InputReplacedWhileItIsAnalysedStaysInTheInbox) {
  const std::string path = inbox() + "/scan.pdf";
  // The handler runs inside ProcessFile, after the first content was read and before its reply is
  // used. The rename puts a new file under the path and leaves the first one's bytes as they were,
  // so the first can still be archived. Removing the input by name alone would then delete a scan
  // that was not archived.
  fake.SetHandler([&](const testing::RecordedRequest&) {
    // Another file takes the name while the first is analysed.
    WriteTestFile(home / "other.pdf", "the second scan");
    fs::rename(home / "other.pdf", path);
    return FakeAnalysisServer::DefaultReply();
  });
  WriteTestFile(path, "the first scan");
  ASSERT_TRUE(proc->ProcessFile(path));
  EXPECT_NE(proc->GetDocument(IdOf("the first scan")), nullptr);
  EXPECT_EQ(ReadTestFile(path), "the second scan");
}

// The input is read again for each step: one that changes while it is
// analysed is not archived, and is worth another try.
TEST_F(PipelineTest, InputChangedWhileItIsAnalysedIsNotArchived) {
  // The contents are 24, 3 and 14 bytes long against the original 14, so the last case cannot be
  // told by its size and has to be noticed in another way.
  struct Case {
    std::string name;
    std::string during;  // the input's content from the analysis on
  } cases[] = {
      {"grown", "the first scan, and more"},
      {"cut short", "the"},
      {"rewritten at the same size", "THE FIRST SCAN"},
  };
  const std::string path = inbox() + "/scan.pdf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetHandler([&](const testing::RecordedRequest&) {
      WriteTestFile(path, c.during);
      return FakeAnalysisServer::DefaultReply();
    });
    WriteTestFile(path, "the first scan");
    // A modification time that any rewrite moves.
    const timespec past[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    const size_t calls = fake.requestCount();
    auto status = proc->ProcessFile(path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(),
              "failed to read file: read " + path + ": file changed while it was read");
    EXPECT_TRUE(status.error().mayPass());
    // One more call shows that the change is detected after the analysis, when the input is read
    // again.
    EXPECT_EQ(fake.requestCount(), calls + 1);
    EXPECT_EQ(proc->GetDocument(IdOf("the first scan")), nullptr);
    // Nothing may stay in the store under an ID whose bytes the file no longer has.
    EXPECT_FALSE(fs::exists(base() + "/store/" + IdOf("the first scan") + ".pdf"));
    EXPECT_EQ(ReadTestFile(path), c.during);
  }
}

// The extension is a supported one, so it is the missing content that stops the run, before any
// request is sent.
TEST_F(PipelineTest, AnEmptyFileIsNotAnalysed) {
  const std::string path = Drop("empty.pdf", "");
  auto status = proc->ProcessFile(path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "file is empty");
  EXPECT_EQ(fake.requestCount(), 0u);
  EXPECT_TRUE(fs::exists(path));
}

// The pid of a process that has ended.
pid_t EndedPid() {
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers it shares in copy with
  // the test process. The parent then waits for it, as a child not yet collected would still count
  // as an existing process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A temporary file is removed only if its name has the form used in that very folder and its
// process number belongs to an ended run. The cases vary one of these at a time: the number 1
// stands for a live process, and names such as other.json or scan.pdf in the inbox fit no known
// form. The fixture is not used because the files must be there before the processor opens.
TEST(LeftoversTest, StartRemovesOnlyTheTemporaryFilesOfEndedRuns) {
  TempDir home;
  const std::string base = home / "documents";
  const std::string dead = std::to_string(EndedPid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {"inbox/.tessaly-upload-" + dead + "-0", true},
      {"inbox/.tessaly-upload-" + self + "-3", true},  // this process has only just begun
      {"inbox/.tessaly-upload-1-0", false},            // a process that runs
      {"inbox/.tessaly-upload-x", false},
      {"inbox/.hidden.pdf", false},
      {"inbox/scan.pdf.tmp-" + dead + "-0", false},
      {"index/master.json.tmp-" + dead + "-12", true},
      {"index/master.json.tmp-1-2", false},
      {"index/master.json.bak", false},
      {"index/other.json.tmp-" + dead + "-0", false},
      // Records, the ledger, change marks and trash entries are replaced
      // whole, through temporary files beside them.
      {"records/receipt/aaaaaaaaaaaa.md.tmp-" + dead + "-4", true},
      {"records/aaaaaaaaaaaa.md.tmp-" + dead + "-5", true},
      {"records/receipt/aaaaaaaaaaaa.md.tmp-1-6", false},
      {"records/receipt/aaaaaaaaaaaa.md", false},
      {"exports/expenses.csv.tmp-" + dead + "-7", true},
      {"exports/expenses.csv.tmp-1-8", false},
      {"exports/other.csv.tmp-" + dead + "-9", false},
      {"index/changes/aaaaaaaaaaaa.json.tmp-" + dead + "-10", true},
      {"trash/aaaaaaaaaaaa/entry.json.tmp-" + dead + "-11", true},
      {"trash/aaaaaaaaaaaa/entry.json.tmp-1-12", false},
  };
  for (const Case& c : cases) WriteTestFile(base + "/" + c.path, "x");
  // A trash entry whose removal for good was cut off goes whole.
  WriteTestFile(base + "/trash/.purge-" + dead + "-0/bbbbbbbbbbbb.pdf", "x");
  // Set up before the processor opens, as the removals are logged while it starts.
  LogCapture logs;
  std::unique_ptr<Processor> proc = OpenProcessor(base);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(base + "/" + c.path), !c.removed) << c.path;
    const auto messages = logs.messages();
    // The log must agree with the disk: one message for a file that went, none for a file that
    // stayed.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Removed leftover temporary file " + base + "/" + c.path),
              c.removed ? 1 : 0)
        << c.path;
  }
  EXPECT_FALSE(fs::exists(base + "/trash/.purge-" + dead + "-0"));
}

}  // namespace
}  // namespace tessaly::processor
