/*
 * Checks the scrubber, which compares each document's stored copy with its hash and looks for
 * copies and records the catalogue does not name. Pacer is tested on plain numbers, the rest on a
 * real archive in a temporary directory. ScrubTest's Archive fills it, and VirtualTime puts a
 * counter in place of clock and sleep, so paced passes need no real waiting and onSleep can act in
 * the middle of one. Findings and progress outlive a Scrubber, so a second one on the same
 * directory stands for a restart.
 */
#include "processor/scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/path.h"
#include "common/sha256.h"
#include "processor/record.h"
#include "processor/store.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tessaly::processor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

std::string Joined(const LogCapture& log) {
  std::string all;
  for (const std::string& message : log.messages()) all += message + "\n";
  return all;
}

// A turn begins at the end of the turn before or now, whichever is later, and Read returns the
// time left until it ends. In the third step the turn before ends at 1,500 ms, 500 bytes more end
// at 2,000 ms, and a call at 1,200 ms gets 800 ms. At 9,000 ms that end is long past, so 1,000
// bytes cost a full second.
TEST(Pacer, ReadsNoFasterThanItsRateAndSavesNothingUp) {
  using Clock = Pacer::Clock;
  const Clock::time_point t0{};
  struct Step {
    uint64_t bytes;
    std::chrono::milliseconds at, wait;
  };
  // 1,000 bytes a second.
  const std::vector<Step> steps = {
      {1000, 0ms, 1000ms},     // the first piece is paid for after it
      {500, 1000ms, 500ms},    // on time
      {500, 1200ms, 800ms},    // early: waits for the turn before, then its own
      {1000, 9000ms, 1000ms},  // idle for long: no credit saved up
      {0, 10000ms, 0ms},
  };
  Pacer pacer(1000);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(pacer.Read(step.bytes, t0 + step.at), step.wait);
  }
  // A rate of 0 turns pacing off.
  Pacer unpaced(0);
  EXPECT_EQ(unpaced.Read(1 << 30, t0), 0ns);
}

// An archive of documents with their copies and records, in a catalogue.
class ScrubTest : public ::testing::Test {
 protected:
  // The ID comes from the content's hash, so each document in a test needs its own content; the
  // same text twice would give the same ID and paths.
  Document Archive(const std::string& content) {
    Document doc;
    doc.Hash = Sha256Hex(content);
    doc.ID = doc.Hash.substr(0, 12);
    doc.Filename = doc.ID + ".pdf";
    doc.Category = "letter";
    doc.PDFPath = StorePath(dir.path(), doc.ID, ".pdf");
    doc.RecordPath = RecordPath(dir.path(), doc.Category, doc.ID);
    WriteTestFile(doc.PDFPath, content);
    EXPECT_TRUE(WriteRecord(doc.RecordPath, doc));
    EXPECT_TRUE(catalogue.Commit(std::make_shared<Document>(doc)));
    return doc;
  }

  // Sets the file's modification time an hour back: a file from before any
  // pass began.
  static void Age(const std::string& path) {
    // Files newer than the pass's start are taken for uploads under way and not reported, so
    // strays that must be found need a clearly older time.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 1h);
  }

  // A virtual clock that sleeps by moving on.
  ScrubSettings VirtualTime(uint64_t bytesPerSecond) {
    // The lambdas hold this, so the scrubber must not outlive the fixture.
    return {.days = 1,
            .bytesPerSecond = bytesPerSecond,
            .now = [this] { return Pacer::Clock::time_point{} + elapsed; },
            .sleep =
                [this](std::chrono::nanoseconds d) {
                  // Clock and count move before the hook runs, so a hook that sees 3 is inside the
                  // third sleep.
                  elapsed += d;
                  ++sleeps;
                  if (onSleep) onSleep();
                }};
  }

  TempDir dir;
  Catalogue catalogue{dir / "index/master.json"};
  std::chrono::nanoseconds elapsed{0};
  int sleeps = 0;
  std::function<void()> onSleep;
};

// Sorted, so that tests compare what was found and not in which order.
std::vector<std::string> Problems(const std::vector<ScrubFinding>& findings) {
  std::vector<std::string> out;
  for (const ScrubFinding& f : findings) out.push_back(f.id + " " + f.problem);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ScrubTest, ReportsEachDamageAndChangesNothing) {
  const Document sound = Archive("%PDF sound");
  const Document flipped = Archive("%PDF flipped");
  const Document copyless = Archive("%PDF copyless");
  const Document recordless = Archive("%PDF recordless");
  std::string bytes = ReadTestFile(flipped.PDFPath);
  // Turns the D into an E; the length stays the same, so only the hash gives it away.
  bytes[2] ^= 0x01;
  WriteTestFile(flipped.PDFPath, bytes);
  std::filesystem::remove(copyless.PDFPath);
  std::filesystem::remove(recordless.RecordPath);
  // Left by an upload that was cut off, and one under way.
  const std::string unnamedCopy = StorePath(dir.path(), "0123456789ab", ".png");
  WriteTestFile(unnamedCopy, "png");
  Age(unnamedCopy);
  const std::string unnamedRecord = RecordPath(dir.path(), "tax", "0123456789ac");
  WriteTestFile(unnamedRecord, "record");
  Age(unnamedRecord);
  // The ID is in the catalogue, but its record lies under "letter": a record is named by its full
  // path, not by its ID alone.
  const std::string oldPlace = RecordPath(dir.path(), "old", sound.ID);
  WriteTestFile(oldPlace, "record");
  Age(oldPlace);
  // An upload's copy, written while the pass runs.
  const std::string underWay = StorePath(dir.path(), "0123456789ad", ".pdf");
  onSleep = [&] {
    if (!std::filesystem::exists(underWay)) WriteTestFile(underWay, "being written");
  };

  LogCapture log;
  Scrubber scrubber(dir.path(), catalogue, VirtualTime(1'000'000'000));
  const std::vector<ScrubFinding> findings = scrubber.RunPass();
  const std::vector<std::string> expected = {
      copyless.ID + " missing_copy",     flipped.ID + " mismatch",
      recordless.ID + " missing_record", "0123456789ab unnamed_copy",
      "0123456789ac unnamed_record",     sound.ID + " unnamed_record",
  };
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Problems(findings), sorted);
  auto mismatch = std::find_if(findings.begin(), findings.end(),
                               [](const ScrubFinding& f) { return f.problem == "mismatch"; });
  ASSERT_NE(mismatch, findings.end());
  EXPECT_EQ(mismatch->path, flipped.PDFPath);
  EXPECT_EQ(mismatch->detail, "SHA-256 " + Sha256Hex(bytes));
  EXPECT_THAT(Joined(log),
              HasSubstr("Scrub: damaged " + flipped.ID +
                        ": its stored copy does not match its hash (" + flipped.PDFPath + ")"));
  EXPECT_THAT(Joined(log),
              HasSubstr("Scrub: the pass ended, 4 documents checked, 6 damages found"));

  // Nothing was changed, and what was found is kept for the next start.
  EXPECT_EQ(ReadTestFile(flipped.PDFPath), bytes);
  EXPECT_TRUE(std::filesystem::exists(unnamedCopy));
  EXPECT_TRUE(std::filesystem::exists(oldPlace));
  // Runs no pass itself, so its status can come only from what the first scrubber saved.
  const ScrubStatus status = Scrubber(dir.path(), catalogue, {.days = 1}).Snapshot();
  EXPECT_TRUE(status.enabled);
  ASSERT_TRUE(status.lastPass);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(Problems(status.findings), sorted);

  // Mended, it is no longer reported by the next pass.
  onSleep = nullptr;
  // By the second pass this file would be older than the start and count as unnamed.
  std::filesystem::remove(underWay);  // its upload came to nothing
  WriteTestFile(flipped.PDFPath, "%PDF flipped");
  WriteTestFile(copyless.PDFPath, "%PDF copyless");
  // Six less the two mended.
  EXPECT_EQ(Problems(scrubber.RunPass()).size(), 4u);
}

TEST_F(ScrubTest, ReadsNoFasterThanItsRate) {
  constexpr uint64_t kRate = 1'000'000;
  uint64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    // The digit keeps the three IDs apart. Each copy has 2,500,006 bytes, 7,500,018 together, so
    // the pass must take about 7.5 virtual seconds.
    const std::string content = "%PDF " + std::to_string(i) + std::string(2'500'000, 'x');
    Archive(content);
    total += content.size();
  }
  Scrubber scrubber(dir.path(), catalogue, VirtualTime(kRate));
  EXPECT_TRUE(scrubber.RunPass().empty());
  // Every byte is paid for at the rate, the last piece's wait included.
  EXPECT_GE(elapsed, std::chrono::nanoseconds(total * 1'000'000'000 / kRate) - 1us);
  EXPECT_GE(sleeps, 9);  // three pieces of each copy
}

TEST_F(ScrubTest, APassCutOffGoesOnWhereItLeftOffAfterARestart) {
  std::vector<Document> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(Archive("%PDF paper " + std::to_string(i)));
  // A pass takes documents in the order of their IDs, so docs[0] and docs[1] are the two done
  // before the stop.
  std::sort(docs.begin(), docs.end(),
            [](const Document& a, const Document& b) { return a.ID < b.ID; });
  std::filesystem::remove(docs[0].RecordPath);
  {
    // Stopped while reading the third copy: two are checked.
    std::optional<Scrubber> scrubber;
    scrubber.emplace(dir.path(), catalogue, VirtualTime(1000));
    onSleep = [&] {
      // Called from inside the pass's own sleep, so Stop must not wait for the pass to end.
      if (sleeps == 3) scrubber->Stop();
    };
    EXPECT_TRUE(scrubber->RunPass().empty());
    const ScrubStatus status = scrubber->Snapshot();
    EXPECT_FALSE(status.lastPass);
    EXPECT_EQ(Problems(status.findings), std::vector<std::string>{docs[0].ID + " missing_record"});
  }
  onSleep = nullptr;
  sleeps = 0;
  LogCapture log;
  Scrubber again(dir.path(), catalogue, VirtualTime(1000));
  // The result also holds what was found before the stop; the third copy, cut off midway, is read
  // again.
  EXPECT_EQ(Problems(again.RunPass()), std::vector<std::string>{docs[0].ID + " missing_record"});
  EXPECT_EQ(sleeps, 3);  // the three copies left
  EXPECT_THAT(Joined(log), HasSubstr("Scrub: the pass goes on after " + docs[1].ID));
  EXPECT_TRUE(again.Snapshot().lastPass);
}

TEST_F(ScrubTest, AnArchiveWithNoPassOnRecordStartsOneSoonAfterTheStart) {
  const Document doc = Archive("%PDF paper");
  std::filesystem::remove(doc.PDFPath);
  // Without an earlier pass on record the 30 days are not waited for: a pass begins after
  // startDelay, here at once, in the background and on the real clock.
  Scrubber scrubber(dir.path(), catalogue, {.days = 30, .bytesPerSecond = 0, .startDelay = 0ms});
  scrubber.Start();
  ASSERT_TRUE(testing::Eventually(std::chrono::seconds(30),
                                  [&] { return scrubber.Snapshot().lastPass.has_value(); }));
  EXPECT_EQ(Problems(scrubber.Snapshot().findings),
            std::vector<std::string>{doc.ID + " missing_copy"});
  scrubber.Stop();

  // Zero days means off, even after Start.
  Scrubber off(dir.path(), catalogue, {.days = 0});
  off.Start();
  EXPECT_FALSE(off.Snapshot().enabled);
}

}  // namespace
}  // namespace tessaly::processor
