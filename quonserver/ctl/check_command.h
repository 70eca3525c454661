// SPDX-License-Identifier: Apache-2.0
// `quonctl check`: the configuration as start-up would take it.
#pragma once

#include <CLI/App.hpp>

namespace quonserver::ctl {

void addCheckCommand(CLI::App& app);

}  // namespace quonserver::ctl
