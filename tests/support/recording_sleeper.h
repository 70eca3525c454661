// A retry pause that never waits: it records each pause, and optionally notes it in a shared
// event list so that its order against other seams can be asserted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quonserver/service/sleeper.h"

namespace quonserver::testing {

class RecordingSleeper : public service::Sleeper {
 public:
  RecordingSleeper() = default;
  // Also appends "sleep <milliseconds>" to `events`.
  explicit RecordingSleeper(std::vector<std::string>& events) : events_(&events) {}

  void sleep(std::chrono::milliseconds pause) override {
    pauses.push_back(pause);
    if (events_) events_->push_back("sleep " + std::to_string(pause.count()));
  }

  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::vector<std::string>* events_ = nullptr;
};

}  // namespace quonserver::testing
