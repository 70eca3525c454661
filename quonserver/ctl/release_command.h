// SPDX-License-Identifier: Apache-2.0
// `quonctl release JOB`: lets the relay hand a held-back job's document over again.
#pragma once

#include <CLI/App.hpp>

namespace quonserver::ctl {

void addReleaseCommand(CLI::App& app);

}  // namespace quonserver::ctl
