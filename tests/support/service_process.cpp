#include "tests/support/service_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::testing {

namespace {

// Follows the shell's convention: exit(3) gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ServiceProcess::ServiceProcess(const Environment& env, const std::string& workDir,
                               const std::string& binary, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  // The child starts with no signal blocked and the stop signals at their
  // default action, whatever the test process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // In a process group of its own, so that whatever it starts (the service
  // under strace) goes with it at the end.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary;
  std::vector<std::string> words = args;
  std::vector<char*> argv{program.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(err);
    return;
  }
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exitStatus_) {
    // Its whole group, while the child is not yet reaped (so the group's ID
    // is still its own): a service traced by strace would outlive a killed
    // strace, holding the pipe open.
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipe ends once the child and what it started are gone: they are the
  // only processes holding the writing end.
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::readLoop(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Held for the append alone, so a blocked read does not hold up output() or WaitForLog.
    std::lock_guard lock(mu_);
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  outputEnded_ = true;
  changed_.notify_all();
}

bool ServiceProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The search covers the whole output, so text logged before the call counts, and so does text
  // that arrived in two reads.
  changed_.wait_for(lock, timeout,
                    [&] { return output_.find(text) != std::string::npos || outputEnded_; });
  return output_.find(text) != std::string::npos;
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void ServiceProcess::Signal(int signal) {
  if (pid_ > 0 && !exitStatus_) kill(pid_, signal);
}

bool ServiceProcess::WaitUntilWaitingForSignals(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !exitStatus_) {
    // The first field is the number of the system call the thread is in.
    std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
    // For a thread that is not blocked the file holds the word "running"; the extraction then
    // fails and the loop polls again.
    long number = -1;
    if (syscall >> number && number == SYS_rt_sigtimedwait) return true;
    // Tested after the look, so a timeout of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ServiceProcess::Stop(int signal) {
  // The signal goes out even when this expectation fails.
  EXPECT_TRUE(WaitUntilWaitingForSignals(std::chrono::seconds(10))) << output();
  Signal(signal);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs, which leads on to the deadline
    // check.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitStatus_ = StatusCode(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the reader take in what the child wrote last.
  std::unique_lock lock(mu_);
  // The wait is bounded: with a timeout of 5 s it ends at the latest 6 s after the call began,
  // even if the pipe has not ended.
  changed_.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return outputEnded_; });
  return exitStatus_;
}

}  // namespace tessaly::testing
