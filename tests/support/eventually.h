// A wait for a condition that other threads or processes make true: polls
// it every 20 ms until it holds or `timeout` has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessaly::testing {

// Long enough for anything a test waits for on a loaded machine under the
// sanitizers; only a failing test waits this long.
inline constexpr std::chrono::milliseconds kEventuallyTimeout = std::chrono::seconds(20);

// Whether `done` came to hold within `timeout`.
inline bool Eventually(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether `done` came to hold within kEventuallyTimeout.
inline bool Eventually(const std::function<bool()>& done) {
  return Eventually(kEventuallyTimeout, done);
}

}  // namespace tessaly::testing
