// SPDX-License-Identifier: Apache-2.0
// A real print server on loopback for tests: Debian's cupsd, run in the foreground with every
// folder of its own under a temporary directory (never the system's /etc/cups or port 631).
// Queues are made with lpadmin and the job history is read with ipptool, not with the code
// under test.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ipp_eve_printer.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {

class CupsServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/cupsd";
  static bool installed() { return std::filesystem::exists(kProgram); }

  CupsServer() {
    // cupsd runs its backends as the user lp, which must reach the spool folder.
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    for (const char* sub : {"conf", "spool/tmp", "cache", "state", "log"}) {
      std::filesystem::create_directories(dir_.path() / sub);
    }
    writeFilesConf();
    if (!startOnSomeFreePort(port_, [this] { return start(); }))
      throw std::runtime_error("cupsd did not start: " + log());
  }
  // Asked to stop, the server also stops the backends of jobs still running.
  ~CupsServer() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait(std::chrono::seconds(10));
    }
  }
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // A raw queue (no filters: the document reaches the device as it was sent) for `device`.
  void addRawQueue(const std::string& name, const std::string& device) {
    auto result = runProcess("/usr/sbin/lpadmin", {"-h", host(), "-p", name, "-E", "-v", device});
    if (result.status != 0) {
      throw std::runtime_error("lpadmin failed: " + result.err + result.out + "\n" + log());
    }
  }

  std::string queueUri(const std::string& name) const {
    return "ipp://" + host() + "/printers/" + name;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // "job-name job-state" per job in the queue's history, asked as the user the sender runs as
  // (the server shows job names to their owner only).
  std::vector<std::string> history(const std::string& queue) const {
    const auto test = dir_.path() / "get-jobs.test";
    const passwd* me = ::getpwuid(::geteuid());
    std::ofstream(test) << "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n"
                           " ATTR naturalLanguage attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n"
                           " ATTR name requesting-user-name "
                        << (me ? me->pw_name : "root")
                        << "\n ATTR keyword which-jobs all\n"
                           " ATTR keyword requested-attributes job-name,job-state\n"
                           " DISPLAY job-name\n DISPLAY job-state\n}\n";
    auto result = runProcess("/usr/bin/ipptool", {"-t", "-v", queueUri(queue), test.string()});
    std::vector<std::string> jobs;
    std::string name;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(" = ");
      const auto value = at == std::string::npos ? std::string() : line.substr(at + 3);
      if (line.find("job-name (") != std::string::npos) name = value;
      if (line.find("job-state (") != std::string::npos) jobs.push_back(name + " " + value);
    }
    return jobs;
  }

  std::string log() const {
    return readFile(dir_.path() / "log" / "error_log") + (process_ ? process_->stderrText() : "");
  }

 private:
  // The folders; the server drops its root rights to lp for backends and filters.
  void writeFilesConf() const {
    const auto& d = dir_.path();
    std::ofstream(d / "conf" / "cups-files.conf")
        << "ServerRoot " << (d / "conf").string() << "\nRequestRoot " << (d / "spool").string()
        << "\nTempDir " << (d / "spool" / "tmp").string() << "\nCacheDir " << (d / "cache").string()
        << "\nStateDir " << (d / "state").string() << "\nAccessLog "
        << (d / "log" / "access_log").string() << "\nErrorLog "
        << (d / "log" / "error_log").string() << "\nPageLog " << (d / "log" / "page_log").string()
        << "\nPrintcap " << (d / "printcap").string() << "\nUser lp\nGroup lp\nSystemGroup root\n";
  }

  // Listens on loopback only, lets anyone on it administer (the test's lpadmin), and keeps the
  // history of finished jobs, which the sender looks in before it prints again.
  void writeConf() const {
    std::ofstream(dir_.path() / "conf" / "cupsd.conf")
        << "Listen 127.0.0.1:" << port_
        << "\nLogLevel info\nBrowsing No\nWebInterface No\n"
           "PreserveJobHistory Yes\nPreserveJobFiles No\n"
           "<Location />\n Order allow,deny\n Allow from 127.0.0.1\n</Location>\n"
           "<Policy default>\n"
           " JobPrivateAccess default\n JobPrivateValues default\n"
           " SubscriptionPrivateAccess default\n SubscriptionPrivateValues default\n"
           " <Limit All>\n  Order deny,allow\n </Limit>\n</Policy>\n";
  }

  bool start() {
    writeConf();
    const auto conf = dir_.path() / "conf";
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{kProgram, "-f", "-c", (conf / "cupsd.conf").string(), "-s",
                               (conf / "cups-files.conf").string()},
                              {},
                              {},
                              dir_.path() / "cupsd.out",
                              dir_.path() / "cupsd.err"});
    if (!eventually([&] { return portAnswers(port_) || !process_->running(); },
                    std::chrono::seconds(20))) {
      return false;
    }
    return process_->running();
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quonserver::testing
