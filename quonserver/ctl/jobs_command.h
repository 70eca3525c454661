// SPDX-License-Identifier: Apache-2.0
// `quonctl jobs`: the held-back jobs of the delivery journal (or all its entries).
#pragma once

#include <CLI/App.hpp>

namespace quonserver::ctl {

void addJobsCommand(CLI::App& app);

}  // namespace quonserver::ctl
