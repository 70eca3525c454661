// SPDX-License-Identifier: Apache-2.0
// A job worker as its own process, for the crash-point test: the real service client, the
// reference sender and a real journal, with a SIGKILL at one chosen point of the job's path.
// Each completed hand-over appends "handed over <job id>" to a ledger first, so the test counts
// hand-overs, not files. The process exits 0 once the worker goes idle (the list was drained), 3 if
// a pass failed, and dies by SIGKILL at the crash point.
//
//   journal_crash_worker SERVER CA_FILE REFRESH_TOKEN JOURNAL SPOOL LEDGER CRASH_POINT
//
// CRASH_POINT: none, before-hand-over ("Sending QUON" answered, the journal not yet written),
// inside-sender (the sender took the document but did not return), after-sender (the sender
// returned, "Done QUON" not sent), after-done ("Done QUON" answered, not yet journalled).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/logging/stream_handler.h"
#include "quonserver/python27/formatter.h"
#include "quonserver/sender/sender_plugin.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/settings/service_settings.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "quonserver/worker/quon_thread.h"

namespace {

using quonserver::Sender;
using quonserver::service::Params;
using quonserver::service::Reply;
using quonserver::service::Requester;

std::string crashPoint;

[[noreturn]] void crash() {
  quonserver::logging::flushAll();
  ::raise(SIGKILL);
  ::_exit(99);
}

class CrashingRequester : public Requester {
 public:
  explicit CrashingRequester(Requester& real) : real_(real) {}
  using Requester::get;
  Reply get(const std::string& url, Params& params, double timeout,
            bool authorizationRequired) override {
    const std::string status =
        url == "/updjob" && params.count("status") ? params.at("status").get<std::string>() : "";
    if (crashPoint == "after-sender" && status == "Done QUON") crash();
    Reply reply = real_.get(url, params, timeout, authorizationRequired);
    if (crashPoint == "before-hand-over" && status == "Sending QUON") crash();
    if (crashPoint == "after-done" && status == "Done QUON") crash();
    return reply;
  }
  quonserver::service::Document getBounded(
      const std::string& url, Params& params, double timeout, int attempts,
      const quonserver::service::DownloadFolder& folder) override {
    return real_.getBounded(url, params, timeout, attempts, folder);
  }

 private:
  Requester& real_;
};

class LedgerSender : public Sender {
 public:
  LedgerSender(std::unique_ptr<Sender> real, std::string ledger)
      : real_(std::move(real)), ledger_(std::move(ledger)) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    real_->processPdf(document, jobId);
    const std::string line = "handed over " + std::string(jobId) + "\n";
    int fd = ::open(ledger_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0)
      ::_exit(4);
    ::close(fd);
    if (crashPoint == "inside-sender") crash();
  }
  void deactivate() override { real_->deactivate(); }

 private:
  std::unique_ptr<Sender> real_;
  std::string ledger_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s SERVER CA_FILE REFRESH_TOKEN JOURNAL SPOOL LEDGER POINT\n",
                 argv[0]);
    return 2;
  }
  const std::string server = argv[1], journalFile = argv[4], spool = argv[5], ledger = argv[6];
  crashPoint = argv[7];

  quonserver::ModuleState state;
  auto handler = std::make_shared<quonserver::logging::StreamHandler>();
  handler->setFormatter(
      std::make_shared<quonserver::logging::Formatter>("%(levelname)s %(message)s"));
  state.logger->addHandler(handler);
  state.logger->setLevel(quonserver::logging::INFO);
  state.cacertPath = argv[2];

  quonserver::journal::JournalLock lock(journalFile);
  quonserver::time::SystemTime systemTime;
  quonserver::service::ServiceRequester real(
      state, server + "/auth", std::string(quonserver::settings::kDefaultClientId),
      std::string(quonserver::settings::kDefaultClientSecret), argv[3], systemTime, systemTime);
  CrashingRequester requester(real);

  // The worker's first pause or wait ends the process, each with its own status.
  quonserver::time::SimulatedTime workerTime;
  workerTime.skipAhead({.onPause =
                            [](quonserver::time::Seconds) {
                              quonserver::logging::flushAll();
                              ::_exit(3);
                            },
                        .onWait =
                            [](auto, const auto&) {
                              quonserver::logging::flushAll();
                              ::_exit(0);
                            }});
  quonserver::time::SystemRandom random;
  auto deps = quonserver::WorkerDependencies::production(
      quonserver::findSenderModule(quonserver::defaultSenderSearchPath()), workerTime, random,
      [](int status) { ::_exit(status); });
  deps.senderPort = spool;
  deps.makeSender = [inner = deps.makeSender, ledger](const nlohmann::json& port) {
    return std::unique_ptr<Sender>(std::make_unique<LedgerSender>(inner(port), ledger));
  };
  deps.journal = std::make_shared<quonserver::journal::DeliveryJournal>(journalFile, systemTime);
  deps.downloads = std::make_shared<const quonserver::service::DownloadFolder>(
      std::filesystem::path(journalFile).parent_path().string());
  quonserver::QuonThread(state, requester, deps);
  return 5;  // the worker returned: the sender could not be created
}
