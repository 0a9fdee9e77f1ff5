// Points in time that remember the UTC offset they are written with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// A moment as whole seconds and nanoseconds, so that every time from year
// 0000 to 9999, at any offset, is held exactly and without overflow.
struct Timestamp {
  std::chrono::sys_seconds seconds{};      // the moment's whole seconds, in UTC
  std::chrono::nanoseconds subseconds{0};  // 0 to 999,999,999 after `seconds`
  std::chrono::seconds offset{0};          // east of UTC

  // The current moment with the local UTC offset of that moment.
  static Timestamp Now();
  // The moment `t` with the local UTC offset of that moment.
  static Timestamp At(std::chrono::system_clock::time_point t);

  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no
// fraction when it is zero), and "Z" for a zero offset:
// 2025-03-04T17:05:09.48213+01:00.
std::string FormatRFC3339Nano(const Timestamp& t);

// RFC 3339 without fractional seconds: 2025-03-04T17:05:09+01:00.
std::string FormatRFC3339(const Timestamp& t);

// Reads the RFC 3339 form (years 0000 to 9999, fraction optional and cut
// after nine digits, "Z" or "±hh:mm" offset); nothing when the text is not
// such a time.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace tessaly
