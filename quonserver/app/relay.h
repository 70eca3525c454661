// SPDX-License-Identifier: Apache-2.0
// The composition root: the one place that owns the relay's parts and wires them together,
// from loading the sender module to running the reactor, and joins the worker when it stops.
// The executable has one Relay; each test builds its own.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/ops/device_status.h"
#include "quonserver/ops/metrics.h"
#include "quonserver/ops/operations_observer.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/recent_records.h"
#include "quonserver/ops/status_page.h"
#include "quonserver/ops/systemd_notifier.h"
#include "quonserver/ops/worker_activity.h"
#include "quonserver/python27/command_line.h"
#include "quonserver/reactor/reactor.h"
#include "quonserver/sender/sender.h"
#include "quonserver/sender/sender_plugin.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/settings/settings.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/random_source.h"
#include "quonserver/time/system_time.h"
#include "quonserver/worker/quon_thread.h"

namespace quonserver {

// How long a stopping relay waits for its worker to return: enough for one between steps, as
// one that waits or pauses returns at once. A worker inside a request is cut at once instead.
inline constexpr std::chrono::milliseconds kWorkerStopGrace{500};
// How long a cut worker has to return: the transport looks at its cancel hook at least once a
// second. One inside a call of the sender is not waited for; it is left to the process's end,
// which comes at once as it always did: the delivery journal covers a hand-over cut short.
inline constexpr std::chrono::milliseconds kWorkerCutGrace{3000};

struct Relay {
  // On the system's time.
  Relay();
  // On `time`, which must outlive the relay: a test's simulated time drives every pause, wait,
  // reconnect delay and stamp of the relay.
  explicit Relay(time::TimeSource& time);

  // The real clock of the sockets' own deadlines (the service client's, the health listener's):
  // they wait in real time whatever time drives the relay, so a simulated advance must not expire
  // them.
  time::SystemTime systemTime;
  // The relay's one time source: its system time unless one was handed in.
  time::TimeSource& timeSource;
  // What the back-offs draw their spread from; replace it before start() to choose the draws.
  std::unique_ptr<time::RandomSource> random = std::make_unique<time::SystemRandom>();
  ModuleState state;
  // What start() read from the configuration; it hands each component its own part.
  settings::Settings settings;
  Reactor reactor{state.logger, timeSource};
  // The sender plug-in, loaded by initquonserver.
  std::shared_ptr<const SenderModule> quonpush2;
  // What the worker is doing, for the watchdog; its counters, for the status line.
  ops::WorkerActivity activity{timeSource};
  ops::Metrics metrics{timeSource.wallNow()};
  // What the sender last said of its device.
  ops::DeviceStatus deviceStatus;
  // The push session's state.
  ops::PushTracker push{timeSource, &metrics};
  // What the service client, the worker and the push channel report goes here, and from here
  // into the activity record, the metrics, the push state and the last jobs; each job's end is
  // one INFO record.
  ops::OperationsObserver observer{activity, metrics, push, &state.logger};
  // The last warnings and errors, for the status page; on the root logger while start() runs.
  std::shared_ptr<ops::RecentRecords> recentRecords = std::make_shared<ops::RecentRecords>();
  const time::WallTime startedAt = timeSource.wallNow();
  // Silent unless systemd set NOTIFY_SOCKET.
  ops::SystemdNotifier notifier;
  // What a host other than the executable puts in place of the plug-in and of the relay's own
  // logging: empty means the loaded plug-in and the "logging" section applied by dictConfig.
  // makeSender runs on the worker thread, configureLogging inside start().
  std::function<std::unique_ptr<Sender>(const nlohmann::json& port)> makeSender;
  std::function<void(const nlohmann::json& loggingSection)> configureLogging;
  // Asked to stop, it ends start-up's requests to the service (and the pauses between their
  // tries) with service::RequestCancelled; a host whose Ctrl-C must end start-up asks it (the
  // executable has no need: SIGINT then still has its default action). Thread-safe.
  std::stop_source startUpInterrupt;
  // Held while start() sets state.topic, for readers on other threads (a host's attribute
  // reads) before the reactor runs; the reactor thread itself reads the topic without it.
  std::mutex topicMutex;
  // What the process exits with: 0 unless requestStop recorded another (the first one wins).
  std::atomic<int> exitStatus{0};
  // One relay per journal: the lock is taken before the journal is opened, and both are held
  // until the relay is destroyed (the journal is released first).
  std::unique_ptr<journal::JournalLock> journalLock;
  std::shared_ptr<journal::DeliveryJournal> journal;
  // The service client of start-up and of the worker; made by start().
  std::unique_ptr<service::ServiceRequester> requester;
  // Last, so that it is joined before anything it uses is destroyed. Made by start(), asked to
  // stop and joined there once the reactor has stopped.
  std::unique_ptr<WorkerThread> worker;
  // Set when the worker, cut, did not return within kWorkerCutGrace (it is inside a call of
  // the sender): the relay must then not be destroyed; its owner ends the process instead.
  std::atomic<bool> workerLeftRunning{false};
};

// Loads the sender module from the default search path, as importing the module does before
// anything else. Starts no thread, sends nothing and opens no file but the sender module.
// Throws SenderModuleError naming the module and every folder searched.
void initquonserver(Relay& relay);

// Parses the command line and runs the relay; returns the process's exit status.
int main(Relay& relay, int argc, char** argv);

// The start-up sequence: runs the relay until the reactor stops, then stops the worker and
// joins it (see kWorkerStopGrace); throws when start-up fails, with the worker stopped.
void start(Relay& relay, const Parms& parms);

// Routes the stop signals to the reactor, connects the push channel to `url` and runs the
// reactor on the calling thread until something stops it. Throws std::invalid_argument, without
// running the reactor, when `url` is not a ws:// or wss:// address.
void WebsocketThread(Relay& relay, const std::string& url);

// The operator's one-line summary for systemd's status: a failing delivery journal first, then
// the push session, the reconnect delay, the counters, the worker and the last failed request.
// Reactor thread.
std::string statusLine(Relay& relay);

// What the status page shows, gathered now. Reactor thread.
ops::StatusFacts statusFacts(Relay& relay);

// Thread-safe stop of the whole relay from anywhere (e.g. the worker on a fatal error): records
// the exit status and hands the stop to the reactor, which takes it as soon as it runs.
void requestStop(Relay& relay, int exitStatus);

}  // namespace quonserver
