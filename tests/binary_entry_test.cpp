// The real service binary, started as the user would start it: banners in
// the log line format, the data root under HOME, and a clean exit on a stop
// signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace tessaly::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the log line whose message is exactly `message`, or -1. The
// line must carry the full prefix: local date and time, then the source
// file's base name and line number.
int FindLogLine(const std::vector<std::string>& lines, const std::string& message) {
  static const std::regex prefix(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_]+\.cpp:\d+: )");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, prefix) && m.suffix() == message) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Starts the service, waits for its last banner and stops it with `signal`.
// Returns the whole output; fails the test unless the exit status is 0.
std::string RunUntilSignal(const ServiceProcess::Environment& env, const std::string& workDir,
                           int signal) {
  ServiceProcess service(env, workDir);
  EXPECT_TRUE(service.WaitForLog("Watching ~/documents/inbox/\n", kTimeout)) << service.output();
  service.Stop(signal);
  EXPECT_EQ(service.WaitExit(kTimeout), 0) << service.output();
  return service.output();
}

TEST(BinaryEntryTest, LogsBannersInOrderAndExitsCleanlyOnSigterm) {
  TempDir home;
  const std::string output = RunUntilSignal({{"HOME", home.path()}}, "", SIGTERM);
  const auto lines = Lines(output);

  const int starting = FindLogLine(lines, "Starting Tessaly...");
  const int warning = FindLogLine(lines, "WARNING: FIREWORKS_API_KEY not set, using placeholder");
  const int running = FindLogLine(lines, "Tessaly running on localhost:9900");
  const int watching = FindLogLine(lines, "Watching ~/documents/inbox/");
  const int shutting = FindLogLine(lines, "Shutting down...");
  ASSERT_GE(starting, 0) << output;
  EXPECT_GT(warning, starting) << output;
  EXPECT_GT(running, warning) << output;
  EXPECT_GT(watching, running) << output;
  EXPECT_GT(shutting, watching) << output;
  // No index file yet: nothing was loaded, so nothing is said about it.
  EXPECT_EQ(output.find("Loaded"), std::string::npos) << output;
}

TEST(BinaryEntryTest, ReadsIndexUnderHomeAndKeyFromEnvironment) {
  TempDir home;
  WriteTestFile(home / "documents/index/master.json",
                R"([{"id":"aaaaaaaaaaaa","processed_at":"2025-03-04T17:05:09+01:00"},)"
                R"( {"id":"bbbbbbbbbbbb","processed_at":"2025-03-04T17:05:09Z"}])");
  const std::string output =
      RunUntilSignal({{"HOME", home.path()}, {"FIREWORKS_API_KEY", "test-key"}}, "", SIGINT);
  const auto lines = Lines(output);

  EXPECT_GE(FindLogLine(lines, "Loaded 2 documents from index"), 0) << output;
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  EXPECT_GE(FindLogLine(lines, "Shutting down..."), 0) << output;
}

TEST(BinaryEntryTest, EmptyHomeUsesDocumentsUnderWorkingDirectory) {
  TempDir workDir;
  // Only the working directory's index can produce this line.
  WriteTestFile(workDir / "documents/index/master.json", "[]");
  const std::string output = RunUntilSignal({{"HOME", ""}}, workDir.path(), SIGTERM);
  const auto lines = Lines(output);

  EXPECT_GE(FindLogLine(lines, "Loaded 0 documents from index"), 0) << output;
  // The banner is a fixed text, whatever the data root.
  EXPECT_GE(FindLogLine(lines, "Watching ~/documents/inbox/"), 0) << output;
  EXPECT_GE(FindLogLine(lines, "Shutting down..."), 0) << output;
}

TEST(BinaryEntryTest, EarlySignalEitherEndsProcessOrShutsDownCleanly) {
  TempDir home;
  ServiceProcess service({{"HOME", home.path()}});
  service.Signal(SIGTERM);
  const std::optional<int> status = service.WaitExit(kTimeout);
  ASSERT_TRUE(status.has_value()) << service.output();
  const bool shutDown = service.output().find("Shutting down...") != std::string::npos;
  // Before the entry waits for signals SIGTERM keeps its default action;
  // afterwards it is a clean stop.
  if (shutDown) {
    EXPECT_EQ(*status, 0) << service.output();
  } else {
    EXPECT_EQ(*status, 128 + SIGTERM) << service.output();
  }
}

}  // namespace
}  // namespace tessaly::testing
