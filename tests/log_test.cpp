// The log line format, and entries from several threads.
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tessaly {
namespace {

using testing::LogCapture;

// The expected prefix takes its line number from the same source_location that is passed in, so
// edits above do not change the result. The case table varies the message alone, chiefly how its
// end is turned into exactly one added or kept line feed.
TEST(LogTest, FormatLogEntry) {
  // Zero initialised first, then filled with values below ten, so that the padding shows: month 2
  // counts from zero and must print as 03, hour 7 as 07.
  struct tm t {};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 4;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  const std::source_location where = std::source_location::current();
  const std::string prefix =
      "2025/03/04 07:05:09 log_test.cpp:" + std::to_string(where.line()) + ": ";

  struct Case {
    const char* name;
    std::string message;
    std::string expected;  // after the prefix
  } cases[] = {
      {"line feed added", "Starting Tessaly...", "Starting Tessaly...\n"},
      {"line feed kept, not doubled", "done\n", "done\n"},
      {"embedded line feeds unchanged", "first\nsecond", "first\nsecond\n"},
      {"blank line at the end kept", "a\n\n", "a\n\n"},
      {"empty message", "", "\n"},
      {"colon and percent are text", "50% done: ok", "50% done: ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLogEntry(c.message, where, t), prefix + c.expected);
  }
}

TEST(LogTest, LogNamesTheCallingLine) {
  LogCapture logs;
  // The call to Log must stay on the line directly below, because the test compares this number
  // with the one in the entry.
  const int line = __LINE__ + 1;
  Log("hello");
  // ASSERT rather than EXPECT, since entries()[0] would be out of range on an empty list.
  ASSERT_EQ(logs.entries().size(), 1u);
  const std::string entry = logs.entries()[0];
  static const std::regex format(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): hello\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(entry, m, format)) << entry;
  EXPECT_EQ(m[1], std::to_string(line));
}

// Standard error sent into a file while it lives.
class StderrToFile {
 public:
  // The duplicate keeps the old target of descriptor 2 reachable. After dup2 that descriptor
  // refers to the file on its own, so closing f does not end the redirection.
  explicit StderrToFile(const std::string& path) : saved_(dup(STDERR_FILENO)) {
    FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  ~StderrToFile() {
    // Descriptor 2 has to be restored before the saved copy is closed.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(LogTest, EntriesFromSeveralThreadsNeverInterleave) {
  testing::TempDir dir;
  const std::string path = dir / "stderr";
  constexpr int kThreads = 8, kEntries = 50;
  {
    // The inner block ends the redirection before the file is read. The threads are joined inside
    // it, so no entry can reach the restored standard error.
    StderrToFile redirect(path);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        // Long enough that one entry would need more than one small write.
        const std::string body(8000, static_cast<char>('a' + i));
        for (int n = 0; n < kEntries; ++n) Log(body);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string written = testing::ReadTestFile(path);
  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: )");
  int lines = 0;
  // Text after the last line feed is not counted, so a cut-off entry shows as a total below 8 * 50
  // = 400.
  for (size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    SCOPED_TRACE("line " + std::to_string(lines));
    const std::string entry = written.substr(start, end - start);
    std::smatch m;
    // match_continuous ties the match to the start of the line; otherwise a prefix in the middle
    // of mixed output would pass.
    ASSERT_TRUE(std::regex_search(entry, m, prefix, std::regex_constants::match_continuous));
    const std::string body = m.suffix();
    ASSERT_EQ(body.size(), 8000u);
    // Each thread writes one letter of its own, so a second letter in the body means that two
    // entries were mixed.
    EXPECT_EQ(body, std::string(body.size(), body[0]));
  }
  EXPECT_EQ(lines, kThreads * kEntries);
}

TEST(EscapeControlTest, ControlCharactersBecomeEscapesAndNothingElseChanges) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain/path with spaces.pdf", "plain/path with spaces.pdf"},
      {"a\nFORGED.pdf", "a\\nFORGED.pdf"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("x.pdf\0.txt", 10), "x.pdf\\x00.txt"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash été", "back\\slash été"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControl(c.text), c.escaped);
    // The two functions must agree: a control character is reported exactly when escaping changes
    // the text. The backslash case changes nothing, so an escaped text cannot be told from one
    // that held the backslash already.
    EXPECT_EQ(HasControlCharacter(c.text), c.text != c.escaped);
  }
}

}  // namespace
}  // namespace tessaly
