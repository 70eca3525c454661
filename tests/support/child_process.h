// SPDX-License-Identifier: Apache-2.0
// Runs a real program of the project as a child process: its output goes to files that the
// test reads while it runs, and it can be signalled and waited for with a deadline; or runs
// one to completion and hands back its status and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quonserver::testing {

// Changes to the test's own environment: a value sets a variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // the program first
    std::filesystem::path cwd;      // empty: the test's own
    EnvironmentChanges env;
    std::filesystem::path stdoutFile;
    std::filesystem::path stderrFile;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128+N for a death by signal N), or nullopt if still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  bool running();
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string workingDirectory;  // empty: the test's own
  EnvironmentChanges env;
};

// Runs `program` with `args` to its end (at most a minute) and captures its output.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Polls `condition` every few milliseconds until it holds or the deadline passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quonserver::testing
