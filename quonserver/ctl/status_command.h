// SPDX-License-Identifier: Apache-2.0
// `quonctl status`: the running relay's status page, read from its /status.json on the metrics
// listener, as text for a terminal.
#pragma once

#include <CLI/App.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace quonserver::ctl {

struct StatusOptions {
  // Where the relay listens ("127.0.0.1:9464", "[::1]:9464"); when absent, the "metricsListen"
  // of the configuration file `config`.
  std::optional<std::string> address = {};
  std::string config = {};
  // The last jobs shown; the relay keeps more.
  std::size_t jobs = 10;
  bool json = false;  // the relay's JSON as it came
  std::chrono::milliseconds timeout{5000};
};

void addStatusCommand(CLI::App& app);

// Fetches the status and writes it to `out`; a fault goes to `err` as one line. Returns the exit
// status: 0 when the relay answered, 1 otherwise.
int runStatus(const StatusOptions& options, std::ostream& out, std::ostream& err);

// The status as text: every text in it shown safely for a terminal (no control characters).
// Throws nlohmann::json::exception when `status` lacks what the relay always sends.
std::string statusText(const nlohmann::json& status, std::size_t jobs);

}  // namespace quonserver::ctl
