// The process-wide logger.
//
// Each call writes one entry to standard error:
//   "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n"
// in local time, with the base name of the calling source file. A line feed is
// added only when the message does not already end with one; line feeds inside
// the message are written unchanged. An entry is written with one write(2), so
// entries from several threads never interleave. Safe to call from any thread.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tessaly {

void Log(std::string_view message, std::source_location where = std::source_location::current());

// The entry text exactly as Log would write it, for a given local time.
std::string FormatLogEntry(std::string_view message, const std::source_location& where,
                           const struct tm& localTime);

// Sends every later entry to `sink` instead of standard error; an empty
// function restores standard error. Meant for tests.
void SetLogSink(std::function<void(std::string_view entry)> sink);

}  // namespace tessaly
