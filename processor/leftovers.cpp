#include "processor/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"

namespace tessaly::processor {
namespace {

// Whether the process `pid` may still be running.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void RemoveLeftovers(const std::string& dir, std::string_view prefix) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    char* end = nullptr;
    const std::string rest(name.substr(prefix.size()));
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || *end != '-' || pid <= 0) continue;
    if (pid != ::getpid() && Alive(static_cast<pid_t>(pid))) continue;
    const std::string path = dir + "/" + std::string(name);
    if (::unlink(path.c_str()) == 0) Log("Removed leftover temporary file " + EscapeControl(path));
  }
  ::closedir(stream);
}

}  // namespace tessaly::processor
