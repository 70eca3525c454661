// SPDX-License-Identifier: Apache-2.0
// What the job worker needs from the rest of the relay, gathered so that tests can put fakes in
// their place. Production uses `WorkerDependencies::production()`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "quonserver/base/event.h"
#include "quonserver/base/relay_observer.h"
#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/sender/device_state.h"
#include "quonserver/sender/sender.h"
#include "quonserver/sender/sender_plugin.h"
#include "quonserver/service/download_folder.h"
#include "quonserver/settings/worker_settings.h"
#include "quonserver/time/random_source.h"
#include "quonserver/time/time_source.h"

namespace quonserver {

struct WorkerDependencies {
  // Builds the sender from the "port" value; throws with the sender's message.
  std::function<std::unique_ptr<Sender>(const nlohmann::json& port)> makeSender;
  // The pause after a failed pass, and the wait for the wake flag (with the fallback poll as its
  // time-out), run on this; both end early when the worker's stop is requested. Required.
  time::TimeSource* time = nullptr;
  // Spreads the pause after a failure when the settings ask for a jitter; may be null without.
  time::RandomSource* random = nullptr;
  // Stops the whole relay with that exit status; must not block the caller.
  std::function<void(int exitStatus)> requestStop;
  // The worker's part of the settings: the fallback poll and the spread of its pause.
  settings::WorkerSettings settings = {};
  // The configuration's "port" value as the file wrote it, which the sender is made from.
  nlohmann::json senderPort = nullptr;
  // Where each hand-over is recorded, so that a restart does not repeat a delivery. The relay
  // always sets it; null (tests that do not look at it) hands every document over unrecorded.
  std::shared_ptr<journal::DeliveryJournal> journal = nullptr;
  // The relay's lock on that journal, checked at every pass and before each hand-over; the
  // worker stops when it was lost. Must outlive the worker; null checks nothing.
  const journal::JournalLock* journalLock = nullptr;
  // Hears what the sender says of its device (see DeviceWatch), on the worker thread; may be
  // empty.
  std::function<void(const DeviceState&)> deviceStateReported = {};
  // Where documents are downloaded to, and how large one may be. Required.
  std::shared_ptr<const service::DownloadFolder> downloads = nullptr;

  // Senders on the loaded plug-in, pauses and waits on `time`, and the relay's own stop; default
  // settings (no poll, a null "port", no jitter).
  static WorkerDependencies production(std::shared_ptr<const SenderModule> quonpush2,
                                       time::TimeSource& time, time::RandomSource& random,
                                       std::function<void(int exitStatus)> requestStop);
};

}  // namespace quonserver
