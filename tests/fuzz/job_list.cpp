// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the worker's handling of one job-list reply, against scripted stand-ins for the
// service and the sender (tests/support/worker_fakes.h). Whatever the list holds, the worker
// logs and goes on; a crash, an escaping exception, or a document handed over without its
// "Sending QUON" before and "Done QUON" after is a finding.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "quonserver/logging/logger.h"
#include "quonserver/state/module_state.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/support/recording_handler.h"
#include "tests/support/worker_fakes.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// How the scripted service traces a status report: its parameters as JSON, status last.
constexpr std::string_view kSending = "\"status\":\"Sending QUON\"}";
constexpr std::string_view kDone = "\"status\":\"Done QUON\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace t = quonserver::testing;
  // Lives as long as the process, like the relay's.
  static quonserver::ModuleState* state = new quonserver::ModuleState;
  t::RecordLogs logs(*state->logger);

  t::Trace trace;
  t::ScriptedService service(trace);
  service.addList(quonserver::service::Reply::fromBytes(
      std::string(reinterpret_cast<const char*>(data), size)));
  t::SenderScript script;
  std::function<void()> whileIdle;
  quonserver::time::SimulatedTime time;
  state->quonEvent.set();
  try {
    quonserver::QuonThread(*state, service,
                           t::recordingDependencies(trace, script, whileIdle, time));
  } catch (const t::EndOfScript&) {
  }

  // Every hand-over sits between its job's "Sending QUON" and "Done QUON" reports.
  auto lines = trace.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("processPdf ")) continue;
    require(i >= 2 && lines[i - 1].ends_with(kSending));
    require(i + 1 < lines.size() && lines[i + 1].ends_with(kDone));
  }
  return 0;
}
