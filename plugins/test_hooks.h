// SPDX-License-Identifier: Apache-2.0
// Opt-in behaviour for crash tests of the relay, read from the environment when a sender is
// created: a pause inside each hand-over (QUONPUSH2_TEST_DELAY_MS) and a ledger of completed
// hand-overs (QUONPUSH2_TEST_LEDGER). Both are off unless set; production never sets them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quonserver::senders {

inline constexpr const char* kTestDelayVariable = "QUONPUSH2_TEST_DELAY_MS";
inline constexpr const char* kTestLedgerVariable = "QUONPUSH2_TEST_LEDGER";

class TestHooks {
 public:
  // Reads both variables; throws std::invalid_argument for a delay that is not a whole number
  // of milliseconds from 0 to 600000.
  static TestHooks fromEnvironment();

  std::chrono::milliseconds delay() const { return delay_; }
  void pause() const;
  // Appends the job id and a newline to the ledger and syncs it; does nothing without a ledger.
  // Throws std::runtime_error.
  void recordHandOver(std::string_view jobIdJson) const;

 private:
  std::chrono::milliseconds delay_{0};
  std::string ledger_;
};

}  // namespace quonserver::senders
