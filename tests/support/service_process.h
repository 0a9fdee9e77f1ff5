// The real service binary running as a child process, for tests that drive it
// from outside.
//
// The child gets exactly the environment it is given and, optionally, a
// working directory of its own; standard input is /dev/null; standard output
// and standard error both go into one pipe that a thread of this object reads
// for the child's whole life. Not for use from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaly::testing {

class ServiceProcess {
 public:
  using Environment = std::map<std::string, std::string>;

  // Starts `binary` with the arguments `args` and `env` as its whole
  // environment (a variable given with an empty value is set to the empty
  // string) in `workDir`, or in the current directory when `workDir` is empty. A failure to start
  // fails the current test; pid() is then -1.
  explicit ServiceProcess(const Environment& env, const std::string& workDir = "",
                          const std::string& binary = TESSALY_BINARY,
                          const std::vector<std::string>& args = {});
  // Kills the child with SIGKILL when it still runs, reaps it and stops the
  // reading thread.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether `text` appears in the captured output within `timeout`; returns
  // as soon as it does, and early with false once the output has ended.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout);

  // Everything the child wrote to standard output and standard error so far.
  std::string output() const;

  // Sends `signal` to the child unless it has already been reaped.
  void Signal(int signal);

  // Whether, within `timeout`, the child's main thread waits for a signal
  // (sits in rt_sigtimedwait); a stop signal sent after that is taken as a
  // request to shut down, not by its default action.
  bool WaitUntilWaitingForSignals(std::chrono::milliseconds timeout);

  // WaitUntilWaitingForSignals, then Signal(signal).
  void Stop(int signal);

  // Waits up to `timeout` for the child to end and reaps it. Returns its exit
  // status when it exited, 128 + the signal number when a signal ended it,
  // and nothing when it still runs after `timeout`. Once it returned a value,
  // output() holds everything the child wrote, and later calls return the
  // same value at once.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;  // set once the child is reaped
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // signalled on new output and at its end
  std::string output_;               // guarded by mu_
  bool outputEnded_ = false;         // the pipe reached end of file; guarded by mu_
};

}  // namespace tessaly::testing
