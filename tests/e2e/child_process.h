// Runs a real program of the project as a child process: its output goes to files that the
// test reads while it runs, and it can be signalled and waited for with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quonserver::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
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

// Polls `condition` every few milliseconds until it holds or the deadline passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(10));

std::string readFile(const std::filesystem::path& path);

}  // namespace quonserver::testing

#include <thread>

template <class F>
bool quonserver::testing::eventually(F condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
