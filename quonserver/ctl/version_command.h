// SPDX-License-Identifier: Apache-2.0
// `quonctl version`: the version of the relay this tool belongs to.
#pragma once

#include <CLI/App.hpp>

namespace quonserver::ctl {

void addVersionCommand(CLI::App& app);

}  // namespace quonserver::ctl
