// Collects the log entries written while it lives, instead of standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace tessaly::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    });
  }
  ~LogCapture() { SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without the date, time and source prefix and
  // without the final line feed.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& entry : entries_) {
      // "YYYY/MM/DD HH:MM:SS file:line: message\n"
      auto sep = entry.find(": ", 20);
      std::string message = sep == std::string::npos ? entry : entry.substr(sep + 2);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace tessaly::testing
