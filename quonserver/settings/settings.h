// SPDX-License-Identifier: Apache-2.0
// Every setting of the configuration file, typed and checked, one part per component. The
// composition root hands each component its own part; nothing else reads the file's keys. The
// two values handed on as the file wrote them ("logging", "port") are not settings: the parser
// returns them beside these.
#pragma once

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
};

}  // namespace quonserver::settings
