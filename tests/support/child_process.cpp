// SPDX-License-Identifier: Apache-2.0
// Child processes for tests: fork and exec with the output sent to files.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/temp_dir.h"

// The parent's environment, copied entry by entry into the child's.
extern char** environ;

namespace quonserver::testing {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  // Everything the child needs is prepared before fork: it only calls async-signal-safe code.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // A parent variable named in options_.env is dropped whether its value is set or nullopt. A
    // nullopt value therefore removes the variable, and a set one replaces it.
    if (!options_.env.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options_.env)
    if (value) envStrings.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC closes these descriptors at exec; only the dup2 copies on 1 and 2 reach the new
  // program.
  int out = ::open(options_.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(options_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot create output files of the child");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Standard input comes from /dev/null, so a child that reads it sees end of file instead of
    // the test's input.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // A failed chdir exits with 126 and a failed execve with 127, so wait() can tell the two
    // apart. execve does no PATH search, so argv[0] must be a path.
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

ChildProcess::~ChildProcess() {
  // A child nobody waited for is killed and reaped, so it does not outlive the test as a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::signal(int sig) const {
  // After wait() has seen the exit, no signal is sent, since the pid may have been reused.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code; death by signal gives 128 plus the signal, e.g. SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The check comes after one waitpid, so a deadline of 0 still polls once; otherwise it polls
    // every 5 ms.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() {
  // A zero deadline makes this a single non-blocking check, and it also records the status once
  // the child has ended.
  return !wait(std::chrono::milliseconds(0)).has_value();
}

std::string ChildProcess::stdoutText() const {
  return readFile(options_.stdoutFile);
}
std::string ChildProcess::stderrText() const {
  return readFile(options_.stderrFile);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  // The output files live in a directory owned by this call, and their text is read before it goes
  // out of scope.
  TempDir outputs;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child({argv, options.workingDirectory, options.env, outputs.path() / "stdout",
                      outputs.path() / "stderr"});
  std::optional<int> status = child.wait(std::chrono::minutes(1));
  // A child still running after a minute is killed by the ChildProcess destructor as the exception
  // unwinds.
  if (!status) throw std::runtime_error(program + " still runs after a minute");
  return {*status, child.stdoutText(), child.stderrText()};
}

}  // namespace quonserver::testing
