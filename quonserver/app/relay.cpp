// The composition root. Everything the relay does from the command line to the running reactor
// is wired here, top to bottom, one step per line.
#include "quonserver/app/relay.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quonserver/app/failure_report.h"
#include "quonserver/app/start_up_checks.h"
#include "quonserver/logging/logger_registry.h"
#include "quonserver/net/proxy_route.h"
#include "quonserver/ops/metrics_server.h"
#include "quonserver/ops/relay_health.h"
#include "quonserver/ops/systemd_supervisor.h"
#include "quonserver/push/push_channel.h"
#include "quonserver/python27/command_line.h"
#include "quonserver/python27/logging/dict_config.h"
#include "quonserver/reactor/graceful_stop.h"
#include "quonserver/reactor/hang_up_signal.h"
#include "quonserver/reactor/shutdown.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/settings/parse_settings.h"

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

// Locks, then opens the delivery journal; a failure stops start-up before anything is sent,
// with one line naming the file and the reason (or the other relay's pid).
void openJournal(Relay& relay, const settings::JournalSettings& settings) {
  relay.journalLock = std::make_unique<journal::JournalLock>(settings.path);
  relay.journal = std::make_shared<journal::DeliveryJournal>(settings.path, relay.timeSource);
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

// Asks the worker to stop and joins it. A worker inside a request or a call of the sender
// finishes that step first, which may take minutes: the stop does not wait for it, and the
// process ends under it as it always did.
void stopWorker(Relay& relay) {
  const ops::WorkerState step = relay.activity.snapshot().state;
  const bool uncut = step == ops::WorkerState::request || step == ops::WorkerState::download ||
                     step == ops::WorkerState::sender;
  relay.workerLeftRunning =
      !relay.worker->stop(uncut ? std::chrono::milliseconds(0) : kWorkerStopGrace);
}

// The proxy the push channel goes through, for operators; the environment it is read from does
// not change while the relay runs. An unusable one fails every attempt with its own record and
// is not shown.
std::optional<std::string> pushProxy(const push::WebSocketUrl& url) {
  try {
    auto route = net::proxyFor(url.secure, url.host, net::processEnvironment());
    if (route) return route->shown;
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

// SIGHUP, on the reactor thread: the log files are opened again by name, so that the files an
// operator (logrotate) moved aside are let go. Nothing else is touched: a hand-over under way
// goes on.
void reopenLogFiles(const ModuleState& state) {
  const logging::ReopenOutcome outcome = logging::reopenLogFiles();
  for (const auto& failure : outcome.failures)
    state.logger->error("SIGHUP: a log file could not be opened again: %s", failure);
  state.logger->info("SIGHUP: log files reopened (%d)", outcome.reopened);
}

}  // namespace

// The operator's one-line summary for systemd. Reactor thread.
std::string statusLine(Relay& relay) {
  // First, where a glance at the status finds it: nothing is delivered while it lasts.
  std::string line;
  if (const std::string fault = relay.observer.journalFault(); !fault.empty())
    line = "delivery journal failing: " + fault + "; ";
  line += relay.push.describe() + "; reconnect delay " + relay.state.retryDelay.load().dump() +
          " s; " + std::to_string(relay.metrics.jobsHandled()) + " jobs handled, " +
          std::to_string(relay.metrics.jobsFailed()) + " failed; " +
          std::to_string(relay.metrics.documentsHandedOver()) + " documents handed over; " +
          relay.activity.describe();
  const std::string device = relay.deviceStatus.describe();
  if (!device.empty()) line += "; " + device;
  const std::string lastError = relay.observer.lastError();
  if (!lastError.empty()) line += "; last error: " + lastError;
  return line;
}

Relay::Relay() : timeSource(systemTime) {}

Relay::Relay(time::TimeSource& time) : timeSource(time) {}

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
  // Until the reactor routes it, a SIGHUP (a log rotation, a closed terminal) ends nothing.
  ignoreHangUpUntilRouted();
  ModuleState& state = relay.state;
  // Start-up's checks (start_up_checks.h): the first fault ends start-up.
  const StartUpFault stop = [](std::exception_ptr fault) { std::rethrow_exception(fault); };
  state.settings = *checkConfiguration(
      state.config, parms.config,
      [&relay](const nlohmann::json& section) {
        if (relay.configureLogging) {
          relay.configureLogging(section);
        } else {
          logging::dictConfig(section);
        }
      },
      stop);
  const settings::Settings& settings = state.settings;
  state.logger.rebind(logging::getLogger());
  // Forced, whatever the section says of the root: its handlers decide what gets written.
  state.logger->setLevel(logging::DEBUG);
  state.logger->debug("Started");
  state.logger->info("quonserver %s starting with the configuration %s", QUON_VERSION,
                     std::filesystem::absolute(state.config.path()).lexically_normal().string());
  // Which file the search path gave: a folder mistyped in it would otherwise go unseen.
  if (relay.quonpush2 && !relay.makeSender)
    state.logger->info(
        "Sender plug-in: %s (interface version %d)",
        std::filesystem::absolute(relay.quonpush2->file()).lexically_normal().string(),
        relay.quonpush2->abiVersion());
  for (const auto& warning : settings::settingsWarnings(settings, state.config.path()))
    state.logger->warning("%s", warning);
  checkJournalFolder(settings, stop);
  openJournal(relay, settings.journal);
  checkCaFile(settings, state.cacertPath, stop);
  auto downloads = openDownloads(settings.journal);

  relay.requester = std::make_unique<service::ServiceRequester>(
      state, settings.service.authUrl(), settings.service.clientId, settings.service.clientSecret,
      settings.service.refreshToken, relay.timeSource, relay.systemTime, relay.observer,
      time::BackOff(time::BackOffFigures::fixed(service::ServiceRequester::retryPauseSeconds,
                                                settings.service.retryDelayJitter),
                    relay.random.get()));
  service::ServiceRequester& requester = *relay.requester;
  requester.interruptRequestsWith(relay.startUpInterrupt.get_token());
  service::Reply systemDescription = requester.get("/describeSystem");
  service::Reply quonToken = requester.get("/getQuonToken");
  // The worker's requests are its own to end.
  requester.interruptRequestsWith({});
  if (relay.startUpInterrupt.stop_requested())
    throw service::RequestCancelled("start-up interrupted");
  member(requester, quonToken, "/getQuonToken", "id");  // userId: read, not used further
  std::string token = stringMember(requester, quonToken, "/getQuonToken", "token");

  WorkerDependencies worker =
      WorkerDependencies::production(relay.quonpush2, relay.timeSource, *relay.random,
                                     [&relay](int status) { requestStop(relay, status); });
  if (relay.makeSender) worker.makeSender = relay.makeSender;
  worker.settings = settings.worker;
  worker.deviceStateReported = [&relay](const DeviceState& s) { relay.deviceStatus.set(s); };
  worker.journal = relay.journal;
  worker.journalLock = relay.journalLock.get();
  worker.downloads = std::move(downloads);
  relay.worker = startQuonThread(state, requester, std::move(worker), relay.observer);
  // From here on, however start() ends, the worker is stopped before it returns.
  struct StopWorker {
    Relay& relay;
    ~StopWorker() { stopWorker(relay); }
  } stopWorkerOnReturn{relay};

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
  // With a grace set, a stop signal lets a hand-over under way finish first.
  std::unique_ptr<GracefulStop> gracefulStop;
  std::function<void(int)> onStopSignal;
  if (const auto& grace = relay.state.settings.ops.stopGrace; grace && relay.worker) {
    gracefulStop = std::make_unique<GracefulStop>(
        relay.reactor, relay.state.logger, *grace,
        [&relay] { return relay.worker->stop(std::chrono::milliseconds(0)); });
    onStopSignal = [stop = gracefulStop.get()](int signum) { stop->onSignal(signum); };
  }
  try {
    installStopSignals(relay.reactor, onStopSignal);
  } catch (...) {
    // Without signals the relay still runs; stop() and requestStop() still end it.
  }
  // A start-up interrupt that came after the start-up requests, before the signals were
  // routed here, is the stop it would have been a moment later.
  if (relay.startUpInterrupt.stop_requested()) stopSoon(relay.reactor);
  try {
    installHangUpSignal(relay.reactor, [&relay] { reopenLogFiles(relay.state); });
  } catch (...) {
    // SIGHUP then stays ignored: the log files are not reopened, the relay runs on.
  }
  push::PushContext context{relay.reactor, relay.state.logger, relay.state.cacertPath};
  auto channel = std::make_shared<push::PushChannel>(
      context, relay.state, relay.state.settings.push, url, relay.observer, relay.random.get());
  channel->connect();
  relay.push.routedThrough(pushProxy(channel->url()));
  // The health and metrics listener, only when asked for.
  std::unique_ptr<ops::MetricsServer> metricsServer;
  if (const auto& listen = relay.state.settings.ops.metricsListen) {
    metricsServer = std::make_unique<ops::MetricsServer>(
        relay.reactor.context(), relay.systemTime, *listen,
        [&relay] {
          return relay.deviceStatus.fold(
              ops::relayHealth(relay.push, relay.activity, relay.observer.journalFault()));
        },
        [&relay] { return relay.metrics.render() + relay.deviceStatus.render(); });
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
