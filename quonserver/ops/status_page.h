// SPDX-License-Identifier: Apache-2.0
// The status page: what the relay is doing, what it did and what is stuck, gathered into one set
// of facts, served as JSON at /status.json and, rendered from that same JSON, as a plain HTML page
// at / that refreshes itself. Every text from outside is shown bounded and escaped, and what the
// relay's records redact (links' queries and user information) is redacted here too.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/ops/job_history.h"
#include "quonserver/ops/push_tracker.h"
#include "quonserver/ops/recent_records.h"
#include "quonserver/ops/worker_activity.h"
#include "quonserver/sender/device_state.h"
#include "quonserver/time/time_source.h"

namespace quonserver::ops {

// A job the delivery journal holds back.
struct HeldBackJob {
  std::string id = {};    // as JSON text, as the journal and the records show it
  std::string link = {};  // the document's link as the journal has it (shown without its query)
  time::WallTime since = {};
  int cutOffs = 0;
};

struct StatusFacts {
  std::string version = {};
  time::WallTime now = {};
  time::WallTime started = {};
  PushSnapshot push = {};
  WorkerSnapshot worker = {};
  std::string workerText = {};  // WorkerActivity::describe()
  time::Duration workerFor{};
  std::optional<JobRecord> currentJob = {};
  std::optional<DeviceState> device = {};
  std::string journalFault = {};  // the delivery journal cannot record a job list
  std::vector<HeldBackJob> heldBack = {};
  std::string heldBackError = {};          // the held-back jobs could not be read
  std::vector<JobRecord> jobs = {};        // newest first
  std::vector<RecentRecord> records = {};  // newest first
};

// The command that releases a held-back job with this id (JSON text): a string id is given as
// its text unless that reads as another value ("7" stays "\"7\""), quoted for a shell where it
// needs it.
std::string releaseCommand(std::string_view jobIdJson);

// The facts as /status.json serves them; every text in it is valid UTF-8 and redacted.
nlohmann::json statusJson(const StatusFacts& facts);
// The page, from statusJson's value; `refreshSeconds` is how often it reloads itself.
std::string statusHtml(const nlohmann::json& status, int refreshSeconds = 5);

}  // namespace quonserver::ops
