// Every setting of the configuration file, typed and checked, one part per component. The
// composition root hands each component its own part; nothing else reads the file's keys.
#pragma once

#include <nlohmann/json.hpp>

#include "quonserver/settings/journal_settings.h"
#include "quonserver/settings/ops_settings.h"
#include "quonserver/settings/push_settings.h"
#include "quonserver/settings/service_settings.h"
#include "quonserver/settings/worker_settings.h"

namespace quonserver::settings {

struct Settings {
  ServiceSettings service;
  PushSettings push;
  WorkerSettings worker;
  JournalSettings journal;
  OpsSettings ops;
  // The "logging" section, an object, read as dictConfig reads it.
  nlohmann::json logging;
};

}  // namespace quonserver::settings
