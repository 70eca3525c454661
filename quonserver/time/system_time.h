// SPDX-License-Identifier: Apache-2.0
// The production time source: the system's wall clock, its steady clock and real waits.
#pragma once

#include "quonserver/time/time_source.h"

namespace quonserver::time {

class SystemTime final : public TimeSource {
 public:
  WallTime wallNow() const override;
  SteadyTime steadyNow() const override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::optional<Seconds> timeout, std::stop_token stop,
               const std::function<bool()>& ready) override;
  std::unique_ptr<Alarm> makeAlarm(boost::asio::io_context& context,
                                   std::function<void()> due) override;
};

}  // namespace quonserver::time
