// SPDX-License-Identifier: Apache-2.0
// How far a failed step of the worker reaches: the step that failed decides, as the table in
// docs/design.md ("Error handling") says, and the worker acts on the answer alone.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quonserver {

enum class Reach {
  nothing,  // said in an ERROR; the job and the pass go on
  job,      // the job fails alone; the pass goes on with the next
  pass,     // the pass ends: ERROR naming the step, the pause, a new pass
  relay,    // the worker ends and the relay stops with status 1
  stop,     // the relay is stopping: nobody's failure; what was left stays listed
};

// The worker's steps that can fail, one for each row of that table.
enum class Step {
  pass,                    // anything of a pass that no step below claims
  listing,                 // fetching the job list
  recordingList,           // recording the list in the delivery journal
  reportingStatus,         // a status report (/updjob)
  downloading,             // a job's document
  recordingHandOver,       // the journal record before the hand-over
  handingOver,             // the sender
  recordingAfterHandOver,  // the journal records after the hand-over
};

struct StepFailure {
  Reach reach;
  std::string why;
};

// How far `error`, thrown inside `step`, reaches. Whatever the step, a cancelled request (the
// relay is stopping) reaches nobody, and a lost journal lock the relay.
Reach reachOf(Step step, const std::exception& error);

// What a step gave back: its value, or how it failed and how far that reaches.
template <typename T>
class StepResult {
 public:
  StepResult(T value) : outcome_(std::move(value)) {}
  StepResult(StepFailure failure) : outcome_(std::move(failure)) {}

  bool failed() const { return std::holds_alternative<StepFailure>(outcome_); }
  const StepFailure& failure() const { return std::get<StepFailure>(outcome_); }
  T& value() { return std::get<T>(outcome_); }

 private:
  std::variant<T, StepFailure> outcome_;
};

// Runs `body` as `step`: a std::exception it throws comes back as the step's failure. Anything
// else passes through untouched.
template <typename Body>
auto attempt(Step step, Body&& body) {
  using Value = std::invoke_result_t<Body>;
  if constexpr (std::is_void_v<Value>) {
    try {
      body();
      return std::optional<StepFailure>();
    } catch (const std::exception& e) {
      return std::optional<StepFailure>(StepFailure{reachOf(step, e), e.what()});
    }
  } else {
    try {
      return StepResult<Value>(body());
    } catch (const std::exception& e) {
      return StepResult<Value>(StepFailure{reachOf(step, e), e.what()});
    }
  }
}

}  // namespace quonserver
