// A started in-process sandbox with a hand-moved clock, and clients pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/sandbox/https_client.h"
#include "tools/sandbox/sandbox.h"

namespace quonserver::sandbox::testing {

class FakeClock {
 public:
  std::chrono::system_clock::time_point now() const { return now_.load(); }
  void advance(std::chrono::system_clock::duration by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

class SandboxTest : public ::testing::Test {
 public:
  explicit SandboxTest(Options options = {}) {
    options.clock = [this] { return clock.now(); };
    sandbox = std::make_unique<Sandbox>(std::move(options));
    sandbox->start();
    http = std::make_unique<HttpsClient>(sandbox->caFile().string());
  }

  std::string url(const std::string& path) const { return sandbox->serverUrl() + path; }

  FakeClock clock;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<HttpsClient> http;
};

}  // namespace quonserver::sandbox::testing
