// The composition root. Everything the relay does from the command line to the running reactor
// is wired here, top to bottom, one step per line.
#include "quonserver/relay.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "quonserver/command_line.h"
#include "quonserver/logging/dict_config.h"
#include "quonserver/ops/metrics_server.h"
#include "quonserver/ops/observed_requester.h"
#include "quonserver/ops/observed_sender.h"
#include "quonserver/ops/relay_health.h"
#include "quonserver/ops/systemd_supervisor.h"
#include "quonserver/push/pub_sub_client_factory.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/settings/parse_settings.h"
#include "quonserver/shutdown.h"
#include "quonserver/worker/quon_thread.h"

namespace quonserver {

namespace {

// A start-up reply that lacks what the relay needs: names the resource and the member.
[[noreturn]] void badReply(const service::ServiceRequester& requester, const std::string& path,
                           const std::string& what) {
  throw std::runtime_error(requester.urlOf(path) + ": " + what);
}

const nlohmann::json& member(const service::ServiceRequester& requester,
                             const service::Reply& reply, const std::string& path,
                             const std::string& name) {
  if (!reply.isJson() || !reply.json().is_object())
    badReply(requester, path, "reply is not a JSON object (" + reply.typeName() + ")");
  auto it = reply.json().find(name);
  if (it == reply.json().end()) badReply(requester, path, "reply has no member \"" + name + "\"");
  return *it;
}

std::string stringMember(const service::ServiceRequester& requester, const service::Reply& reply,
                         const std::string& path, const std::string& name) {
  const nlohmann::json& value = member(requester, reply, path, name);
  if (!value.is_string()) badReply(requester, path, "member \"" + name + "\" is not a string");
  return value.get<std::string>();
}

// The worker's dependencies with the activity record and the metrics hooked in; what they do
// is unchanged. Job outcomes and completed passes are counted.
WorkerDependencies observedWorker(Relay& relay, WorkerDependencies deps) {
  deps.makeSender = [&relay, inner = std::move(deps.makeSender)](const nlohmann::json& port) {
    return std::unique_ptr<Sender>(
        std::make_unique<ops::ObservedSender>(inner(port), relay.activity, &relay.metrics));
  };
  deps.waitForEvent = [&relay, inner = std::move(deps.waitForEvent)](
                          Event& quonEvent, std::optional<std::chrono::duration<double>> timeout) {
    relay.activity.waiting();
    inner(quonEvent, timeout);
    relay.activity.busy();
  };
  deps.sleep = [&relay, inner = std::move(deps.sleep)](std::chrono::duration<double> length) {
    relay.activity.pause(std::chrono::duration_cast<ops::WorkerActivity::Clock::duration>(length));
    inner(length);
    relay.activity.busy();
  };
  deps.jobFinished = [&relay](JobOutcome outcome) {
    switch (outcome) {
      case JobOutcome::handled:
        return relay.metrics.jobHandled();
      case JobOutcome::failed:
        return relay.metrics.jobFailed();
      case JobOutcome::skipped:
        return relay.metrics.jobSkipped();
    }
  };
  deps.passCompleted = [&relay] { relay.metrics.passCompleted(std::chrono::system_clock::now()); };
  deps.jobStarted = [&relay](const std::string& id) { relay.activity.jobStarted(id); };
  return deps;
}

// Every attempt of the service client, and every piece of a reply as it arrives, is progress
// for the watchdog; every attempt is one counted request.
void observeRequester(Relay& relay, service::ServiceRequester& requester,
                      const std::string& server) {
  requester.observeReceived([&relay](std::uint64_t bytes) { relay.activity.received(bytes); });
  requester.observeAttempts([&relay, server](const std::string& url, int status) {
    relay.activity.progress();
    std::string path = url.compare(0, server.size(), server) == 0 ? url.substr(server.size()) : url;
    ops::RequestPath resource = ops::requestPathTemplate(path);
    relay.metrics.httpRequest(resource, status);
    if (resource == ops::RequestPath::auth && status == 200) relay.metrics.tokenRefreshed();
    if (status != 200) {
      std::lock_guard lock(relay.lastErrorMutex);
      relay.lastError = std::string(ops::toString(resource)) + ": " +
                        (status == 0 ? std::string("no reply") : std::to_string(status));
    }
  });
}

// Locks, then opens the delivery journal; a failure stops start-up before anything is sent,
// with one line naming the file and the reason (or the other relay's pid).
void openJournal(Relay& relay, const settings::JournalSettings& settings) {
  relay.journalLock = std::make_unique<journal::JournalLock>(settings.path);
  relay.journal = std::make_shared<journal::DeliveryJournal>(settings.path);
  relay.state.logger->debug("Delivery journal: %s", settings.path);
}

// Documents download into the journal's folder, within the document cap when one is set;
// files a killed relay left there are removed first.
std::shared_ptr<const service::DownloadFolder> openDownloads(
    const settings::JournalSettings& settings) {
  std::filesystem::path folder = std::filesystem::path(settings.path).parent_path();
  if (folder.empty()) folder = ".";
  auto downloads =
      std::make_shared<const service::DownloadFolder>(folder.string(), settings.maxDocumentBytes);
  downloads->sweep();
  return downloads;
}

// The operator's one-line summary for systemd. Reactor thread.
std::string statusLine(Relay& relay) {
  std::string line = relay.push.describe() + "; reconnect delay " + relay.state.retryDelay.load().dump() +
                     " s; " + std::to_string(relay.metrics.jobsHandled()) + " jobs handled, " +
                     std::to_string(relay.metrics.jobsFailed()) + " failed; " +
                     std::to_string(relay.metrics.documentsHandedOver()) +
                     " documents handed over; " + relay.activity.describe();
  std::lock_guard lock(relay.lastErrorMutex);
  if (!relay.lastError.empty()) line += "; last error: " + relay.lastError;
  return line;
}

}  // namespace

void initquonserver(Relay& relay) {
  relay.quonpush2 = findSenderModule(defaultSenderSearchPath());
}

int main(Relay& relay, int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  auto outcome =
      parseCommandLine(std::vector<std::string>(argv, argv + argc), std::getenv("COLUMNS"));
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  if (!outcome.parms) return outcome.status;
  try {
    start(relay, *outcome.parms);
  } catch (...) {
    return reportFailure(argv0, std::current_exception());
  }
  logging::flushAll();
  // 0 after a signal or stop(); what a fatal error elsewhere (the worker) asked for otherwise.
  return relay.exitStatus.load();
}

void start(Relay& relay, const Parms& parms) {
  ModuleState& state = relay.state;
  state.config.load(parms.config);
  state.settings = settings::parseSettings(state.config.json(), state.config.path());
  const settings::Settings& settings = state.settings;
  if (relay.configureLogging) {
    relay.configureLogging(settings.logging);
  } else {
    logging::dictConfig(settings.logging);
  }
  state.logger.rebind(logging::getLogger());
  // Forced, whatever the section says of the root: its handlers decide what gets written.
  state.logger->setLevel(logging::DEBUG);
  state.logger->debug("Started");
  for (const auto& warning : settings::settingsWarnings(settings, state.config.path()))
    state.logger->warning("%s", warning);
  openJournal(relay, settings.journal);
  auto downloads = openDownloads(settings.journal);

  // Never destroyed: the worker uses it until the process ends.
  auto& requester =
      *new service::ServiceRequester(state, settings.service.authUrl(), settings.service.clientId,
                                     settings.service.clientSecret, settings.service.refreshToken);
  observeRequester(relay, requester, settings.service.server);
  service::Reply systemDescription = requester.get("/describeSystem");
  service::Reply quonToken = requester.get("/getQuonToken");
  member(requester, quonToken, "/getQuonToken", "id");  // userId: read, not used further
  std::string token = stringMember(requester, quonToken, "/getQuonToken", "token");

  // Never destroyed either: the worker's requester, as the watchdog sees it.
  auto& workerRequester = *new ops::ObservedRequester(requester, relay.activity);
  WorkerDependencies worker = WorkerDependencies::production(
      relay.quonpush2, [&relay](int status) { requestStop(relay, status); });
  if (relay.makeSender) worker.makeSender = relay.makeSender;
  worker.settings = settings.worker;
  worker.journal = relay.journal;
  worker.downloads = std::move(downloads);
  startQuonThread(state, workerRequester, observedWorker(relay, std::move(worker)));

  state.pushObserver = &relay.push;
  std::string topic =
      stringMember(requester, systemDescription, "/describeSystem", "websocketTopicPrefix") + token;
  {
    std::lock_guard lock(relay.topicMutex);
    state.topic = std::move(topic);
  }
  WebsocketThread(relay,
                  stringMember(requester, systemDescription, "/describeSystem", "websocketUrl"));
}

void WebsocketThread(Relay& relay, const std::string& url) {
  try {
    installStopSignals(relay.reactor);
  } catch (...) {
    // Without signals the relay still runs; stop() and requestStop() still end it.
  }
  push::PushContext context{relay.reactor, relay.state.logger, relay.state.cacertPath};
  auto factory =
      std::make_shared<PubSubClientFactory>(context, relay.state, relay.state.settings.push, url);
  auto connector = push::connectWS(factory);
  // The health and metrics listener, only when asked for.
  std::unique_ptr<ops::MetricsServer> metricsServer;
  if (const auto& listen = relay.state.settings.ops.metricsListen) {
    metricsServer = std::make_unique<ops::MetricsServer>(
        relay.reactor.context(), *listen,
        [&relay] { return ops::relayHealth(relay.push, relay.activity); },
        [&relay] { return relay.metrics.render(); });
  }
  ops::SystemdSupervisor supervisor(
      relay.reactor, relay.notifier, relay.activity, [&relay] { return statusLine(relay); },
      ops::SystemdNotifier::watchdogInterval());
  // READY=1 goes out as the reactor starts turning: start-up is done and the worker runs.
  relay.reactor.callFromThread([&supervisor] { supervisor.start(); });
  relay.reactor.run();
}

void requestStop(Relay& relay, int exitStatus) {
  int none = 0;
  if (exitStatus != 0) relay.exitStatus.compare_exchange_strong(none, exitStatus);
  stopSoon(relay.reactor);
}

}  // namespace quonserver
