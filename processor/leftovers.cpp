#include "processor/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

// Whether the process `pid` may still be running.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `rest`, what follows a temporary file's prefix, is "<pid>-..."
// for a process that is gone, or is this one, which has only just started.
bool Orphaned(std::string_view rest) {
  const std::string digits(rest);
  char* end = nullptr;
  const long pid = std::strtol(digits.c_str(), &end, 10);
  if (end == digits.c_str() || *end != '-' || pid <= 0) return false;
  return pid == ::getpid() || !Alive(static_cast<pid_t>(pid));
}

// Removes the entries of `dir` for which `orphaned` holds.
void RemoveEntries(const std::string& dir,
                   const std::function<bool(std::string_view name)>& orphaned) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(stream)) {
    if (orphaned(entry->d_name)) found.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(stream);
  for (const std::string& path : found) {
    if (::unlink(path.c_str()) == 0) Log("Removed leftover temporary file " + EscapeControl(path));
  }
}

}  // namespace

void RemoveLeftovers(const std::string& dir, std::string_view prefix) {
  RemoveEntries(dir, [prefix](std::string_view name) {
    return name.starts_with(prefix) && Orphaned(name.substr(prefix.size()));
  });
}

void RemoveReplaceLeftovers(const std::string& dir) {
  RemoveEntries(dir, [](std::string_view name) {
    const size_t infix = name.rfind(kReplaceTempInfix);
    return infix != std::string_view::npos && infix > 0 &&
           Orphaned(name.substr(infix + kReplaceTempInfix.size()));
  });
}

}  // namespace tessaly::processor
