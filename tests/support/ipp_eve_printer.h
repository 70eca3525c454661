// SPDX-License-Identifier: Apache-2.0
// A real IPP printer on loopback for tests: Debian's ippeveprinter, started on a free port with
// its own spool folder, a print command that decides each job's fate, and optionally TLS.
// The printer's job history is read with ipptool, not with the code under test.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {

// Starts the D-Bus and avahi daemons ippeveprinter needs, once per test process.
inline void ensureIppServices() {
  static const bool started = [] {
    auto result = runProcess(QUON_SOURCE_DIR "/tools/ipp_services.sh", {});
    if (result.status != 0) throw std::runtime_error("ipp_services.sh failed: " + result.err);
    return true;
  }();
  (void)started;
}

inline bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// For servers that cannot be told to pick their own port: sets `port` to a free one at random
// and calls `start`, a few times over; whether one of them started.
inline bool startOnSomeFreePort(int& port, const std::function<bool()>& start) {
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 8; ++attempt) {
    port = std::uniform_int_distribution<int>(20000, 59999)(pick);
    if (portAnswers(port)) continue;
    if (start()) return true;
  }
  return false;
}

class IppEvePrinter {
 public:
  struct Options {
    std::string formats = "application/pdf";
    // The body of the shell script run per job (the spool file is $1); empty: succeed at once.
    std::string command = "exit 0";
    // A folder holding localhost.crt and localhost.key: the printer speaks TLS.
    std::filesystem::path keys = {};
    // Non-empty: the printer asks for this user and password (Basic authentication, checked
    // by a PAM service of its own that lives as long as the printer).
    std::string user = {};
    std::string password = {};
  };

  ~IppEvePrinter() {
    process_.reset();
    if (!options_.user.empty()) std::filesystem::remove("/etc/pam.d/" + pamService());
  }
  IppEvePrinter(const IppEvePrinter&) = delete;
  IppEvePrinter& operator=(const IppEvePrinter&) = delete;

  explicit IppEvePrinter(Options options) : options_(std::move(options)) {
    ensureIppServices();
    std::filesystem::create_directories(spool());
    if (!options_.user.empty()) writePamService();
    script_ = dir_.path() / "print-command.sh";
    std::ofstream(script_) << "#!/bin/sh\n" << options_.command << "\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    if (!startOnSomeFreePort(port_, [this] { return start(); }))
      throw std::runtime_error("ippeveprinter did not start: " + stderrText());
  }

  // Stops the printer; start() brings it back on the same port with the same history folder
  // (the job history itself is lost with the process).
  void stop() { process_.reset(); }
  bool start() {
    std::vector<std::string> argv = {
        "/usr/sbin/ippeveprinter", "-v", "-p",       std::to_string(port_), "-d",
        spool().string(),          "-k", "-f",       options_.formats,      "-c",
        script_.string(),          "-n", "localhost"};
    if (!options_.keys.empty()) {
      argv.insert(argv.end(), {"-K", options_.keys.string()});
    }
    if (!options_.user.empty()) {
      // Long options only count before the short ones.
      argv.insert(argv.begin() + 1, {"--pam-service", pamService(), "-A"});
    }
    argv.push_back("quon-test-" + std::to_string(port_));
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        argv, {}, {}, dir_.path() / "printer.out", dir_.path() / "printer.err"});
    if (!eventually([&] { return portAnswers(port_) || !process_->running(); },
                    std::chrono::seconds(20))) {
      return false;
    }
    return process_->running();
  }

  std::string uri(const std::string& scheme = "ipp") const {
    return scheme + "://localhost:" + std::to_string(port_) + "/ipp/print";
  }
  int port() const { return port_; }
  std::filesystem::path spool() const { return dir_.path() / "spool"; }
  std::string stderrText() const { return process_ ? process_->stderrText() : ""; }

  // The documents the printer kept (not its print command's output, *.prn).
  std::vector<std::filesystem::path> spooled() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(spool())) {
      if (e.path().extension() != ".prn") files.push_back(e.path());
    }
    return files;
  }

  // "job-name job-state" per job in the printer's history, as ipptool reads it.
  std::vector<std::string> history() const {
    const auto test = dir_.path() / "get-jobs.test";
    std::ofstream(test) << "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR keyword which-jobs all\n"
                           " ATTR keyword requested-attributes job-name,job-state\n"
                           " DISPLAY job-name\n DISPLAY job-state\n}\n";
    std::vector<std::string> args = {"-t", "-v"};
    args.insert(args.end(), {uri(options_.keys.empty() ? "ipp" : "ipps"), test.string()});
    auto result = runProcess("/usr/bin/ipptool", args);
    std::vector<std::string> jobs;
    std::string name;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      auto value =
          line.substr(line.find(" = ") == std::string::npos ? line.size() : line.find(" = ") + 3);
      if (line.find("job-name (") != std::string::npos) name = value;
      if (line.find("job-state (") != std::string::npos) jobs.push_back(name + " " + value);
    }
    return jobs;
  }

 private:
  // PAM looks services up in lower case: the name has no capitals.
  std::string pamService() const { return "quonserver-ipp-test-" + std::to_string(pamId_); }
  // pam_exec hands the password to a script that compares it; needs root for /etc/pam.d.
  void writePamService() {
    const auto check = dir_.path() / "check-password.sh";
    std::ofstream(check) << "#!/bin/sh\nread -r pw\n[ \"$PAM_USER\" = '" << options_.user
                         << "' ] && [ \"$pw\" = '" << options_.password << "' ]\n";
    std::filesystem::permissions(check, std::filesystem::perms::owner_all);
    std::ofstream pam("/etc/pam.d/" + pamService());
    pam << "auth required pam_exec.so expose_authtok quiet " << check.string()
        << "\naccount required pam_permit.so\n";
    if (!pam) throw std::runtime_error("cannot write /etc/pam.d/" + pamService());
  }

  Options options_;
  TempDir dir_;
  // This process and a count: no two printers, in this process or another, share a service.
  const long long pamId_ = static_cast<long long>(::getpid()) * 1000 + nextPamId();
  static int nextPamId() {
    static std::atomic<int> next{0};
    return next++;
  }
  std::filesystem::path script_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quonserver::testing
