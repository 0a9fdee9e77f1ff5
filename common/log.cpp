/*
 * Turns a message into one finished entry, with local time and call site in front, and hands it to
 * the installed sink or, when there is none, to standard error. Log formats before it takes
 * sinkMu, then picks the destination and delivers under that lock, so entries go out one at a time
 * and SetLogSink waits for a delivery in progress.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tessaly {
namespace {

std::mutex sinkMu;
std::function<void(std::string_view)> sink;  // guarded by sinkMu

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the remainder for the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogEntry(std::string_view message, const std::source_location& where,
                           const struct tm& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry = stamp;
  entry += BaseName(where.file_name());
  entry += ':';
  entry += std::to_string(where.line());
  entry += ": ";
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Log(std::string_view message, std::source_location where) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::string entry = FormatLogEntry(message, where, local);

  // Still held while the sink runs, so a sink must not call Log or SetLogSink: the mutex is not
  // recursive.
  std::lock_guard lock(sinkMu);
  if (sink) {
    sink(entry);
  } else {
    WriteAll(STDERR_FILENO, entry);
  }
}

void SetLogSink(std::function<void(std::string_view entry)> newSink) {
  std::lock_guard lock(sinkMu);
  sink = std::move(newSink);
}

}  // namespace tessaly
