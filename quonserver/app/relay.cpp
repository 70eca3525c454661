// SPDX-License-Identifier: Apache-2.0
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

#ifndef QUON_VERSION
#error QUON_VERSION must name the project version
#endif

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

// Asks the worker to stop and joins it. One between two steps has kWorkerStopGrace to return;
// a request under way is cut at once, since a stop must not wait for a 100 s download or a
// service that keeps answering 500 (a graceful stop has given it its grace already). Only a
// call of the sender cannot be cut: the process then ends under it, as it always did.
void stopWorker(Relay& relay) {
  const ops::WorkerState step = relay.activity.snapshot().state;
  const bool inSender = step == ops::WorkerState::sender;
  const bool inRequest = step == ops::WorkerState::request || step == ops::WorkerState::download;
  if (relay.worker->stop(inSender || inRequest ? std::chrono::milliseconds(0) : kWorkerStopGrace))
    return;
  relay.workerLeftRunning =
      !relay.worker->cut(inSender ? std::chrono::milliseconds(0) : kWorkerCutGrace);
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

// "127.0.0.1:9464", "[::1]:9464": as the "metricsListen" key is written.
std::string addressText(const boost::asio::ip::tcp::endpoint& at) {
  const std::string host = at.address().to_string();
  return (at.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(at.port());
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

ops::StatusFacts statusFacts(Relay& relay) {
  ops::StatusFacts facts{
      .version = QUON_VERSION,
      .now = relay.timeSource.wallNow(),
      .started = relay.startedAt,
      .push = relay.push.snapshot(),
      .worker = relay.activity.snapshot(),
      .workerText = relay.activity.describe(),
      .currentJob = relay.observer.jobs().current(),
      .device = relay.deviceStatus.get(),
      .journalFault = relay.observer.journalFault(),
      .jobs = relay.observer.jobs().recent(),
      .records = relay.recentRecords->recent(),
  };
  facts.workerFor = relay.activity.now() - facts.worker.since;
  if (relay.journal) {
    try {
      for (const auto& entry : relay.journal->heldBack())
        facts.heldBack.push_back({.id = entry.jobId,
                                  .link = entry.href,
                                  .since = entry.handingOverAt,
                                  .cutOffs = entry.cutOffs});
    } catch (const std::exception& e) {
      facts.heldBackError = e.what();
    }
  }
  return facts;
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
  settings::ParsedSettings parsed = *checkConfiguration(
      state.config, parms.config,
      [&relay](const nlohmann::json& section) {
        if (relay.configureLogging) {
          relay.configureLogging(section);
        } else {
          logging::dictConfig(section);
        }
      },
      stop);
  relay.settings = parsed;
  const settings::Settings& settings = relay.settings;
  state.logger.rebind(logging::getLogger());
  // The status page's last warnings and errors, beside the handlers the section configured. A
  // root without handlers keeps none, so that a section without any still gets its one notice.
  const bool keepsRecords = !logging::getLogger().handlers().empty();
  if (keepsRecords) logging::getLogger().addHandler(relay.recentRecords);
  struct KeepRecordsWhileRunning {
    std::shared_ptr<ops::RecentRecords> handler;
    ~KeepRecordsWhileRunning() {
      if (handler) logging::getLogger().removeHandler(handler);
    }
  } keepRecords{keepsRecords ? relay.recentRecords : nullptr};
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
  if (const auto& poll = settings.worker.pollInterval)
    relay.metrics.pollInterval(std::chrono::duration<double>(*poll));
  checkJournalFolder(settings, stop);
  openJournal(relay, settings.journal);
  checkCaFile(settings, state.cacertPath, stop);
  auto downloads = openDownloads(settings.journal);

  relay.requester = std::make_unique<service::ServiceRequester>(
      state, settings.service.authUrl(), settings.service.clientId, settings.service.clientSecret,
      settings.service.refreshToken, relay.timeSource, relay.systemTime, relay.observer,
      time::BackOff(time::BackOffFigures::fixed(
                        time::WholeSeconds(service::ServiceRequester::retryPauseSeconds),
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
  worker.senderPort = std::move(parsed.senderPort);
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
  if (const auto& grace = relay.settings.ops.stopGrace; grace && relay.worker) {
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
  auto channel = std::make_shared<push::PushChannel>(context, relay.state, relay.settings.push, url,
                                                     relay.observer, relay.random.get());
  channel->connect();
  relay.push.routedThrough(pushProxy(channel->url()));
  // The health and metrics listener, only when asked for.
  std::unique_ptr<ops::MetricsServer> metricsServer;
  if (const auto& listen = relay.settings.ops.metricsListen) {
    metricsServer = std::make_unique<ops::MetricsServer>(
        relay.reactor.context(), relay.systemTime, *listen,
        [&relay] {
          return relay.observer.heldBackJobs().fold(relay.deviceStatus.fold(
              ops::relayHealth(relay.push, relay.activity, relay.observer.journalFault())));
        },
        [&relay] { return relay.metrics.render() + relay.deviceStatus.render(); });
    metricsServer->serveStatus(
        [&relay] { return ops::statusHtml(ops::statusJson(statusFacts(relay))); },
        [&relay] { return ops::statusJson(statusFacts(relay)).dump(2) + "\n"; });
    // Port 0 picks a free one: this is where it is found.
    relay.state.logger->info("Health and metrics listener on %s",
                             addressText(metricsServer->localEndpoint()));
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
