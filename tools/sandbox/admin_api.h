// SPDX-License-Identifier: Apache-2.0
// The admin port's HTTP API: add jobs, list jobs and requests, publish, fault switches.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/sandbox/http_exchange.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox {

// Routes one admin request to `sandbox`. Runs on the sandbox's I/O thread.
HttpReply handleAdmin(Sandbox& sandbox, const HttpRequest& request);

// Where the running sandbox listens and what a client needs to reach it: the admin port's
// status and the endpoints file `serve` leaves in its state folder.
nlohmann::json endpointsJson(const Sandbox& sandbox);

// ISO 8601 UTC with milliseconds, e.g. "2026-01-02T03:04:05.678Z".
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace quonserver::sandbox
