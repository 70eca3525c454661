// SPDX-License-Identifier: Apache-2.0
// A started in-process sandbox with a hand-moved clock, and clients pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "quonserver/time/simulated_time.h"
#include "tests/sandbox/https_client.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox::testing {

class SandboxTest : public ::testing::Test {
 public:
  explicit SandboxTest(Options options = {}) {
    // `clock` is a member, so it is already constructed when this body runs, and it is destroyed
    // after `sandbox` because members are destroyed in reverse order.
    options.clock = [this] { return clock.wallNow(); };
    sandbox = std::make_unique<Sandbox>(std::move(options));
    sandbox->start();
    // The HTTPS client is built only after start() and trusts the sandbox's CA file.
    http = std::make_unique<HttpsClient>(sandbox->caFile().string());
  }

  std::string url(const std::string& path) const { return sandbox->serverUrl() + path; }

  // The simulated wall clock starts at a fixed 1'800'000'000 seconds after the system_clock epoch.
  quonserver::time::SimulatedTime clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<HttpsClient> http;
};

}  // namespace quonserver::sandbox::testing
