/*
 * Starts a program with fork and execve, with its standard output and error written to fresh files
 * and its input taken from /dev/null. wait polls waitpid without blocking and caches the status.
 * signal, running and the destructor check that cache, so a reaped pid is never signalled again,
 * and a child not yet reaped is killed and reaped when the object is destroyed. The output texts
 * are read back from the files and hold whatever has been written so far.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The test's own environment, copied into the child's below.
extern char** environ;

namespace quonserver::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // An entry whose name Options::env sets is dropped here and appended with its new value below,
    // so a PATH given there appears once, with that value.
    if (!options_.env.contains(name)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : options_.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_TRUNC empties the output of an earlier run. O_CLOEXEC keeps these descriptors from the
  // program, which gets them only through the dup2 copies as 1 and 2.
  int out = ::open(options_.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(options_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files of the child");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // A failed chdir or execve ends the child with status 127, which wait then reports.
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

ChildProcess::~ChildProcess() {
  // Only a child not yet reaped is killed, and it is reaped at once so that no zombie is left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by SIGKILL (9), for example, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() {
  return !wait(std::chrono::milliseconds(0)).has_value();
}

// The whole file is read on each call, so a running child's output appears as it grows.
std::string ChildProcess::stdoutText() const {
  return readFile(options_.stdoutFile);
}
std::string ChildProcess::stderrText() const {
  return readFile(options_.stderrFile);
}

}  // namespace quonserver::testing
