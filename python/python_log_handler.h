// SPDX-License-Identifier: Apache-2.0
// Hands every record of the relay to Python's logging framework: a Python LogRecord with the
// relay's own name, level, source place, thread and time goes to the Python logger of that name
// (the root logger after start-up), whose handlers then decide what is written.
#pragma once

#include "python/interpreter_gate.h"
#include "quonserver/logging/logger.h"

namespace quonserver::python {

class PythonLogHandler : public logging::Handler {
 public:
  explicit PythonLogHandler(InterpreterGate& gate) : gate_(gate) {}
  // Takes the GIL for this record alone and no lock of ours: Python's handlers lock for
  // themselves. After interpreter exit has begun, records are dropped.
  void handle(const logging::LogRecord& record) override;

 protected:
  void emit(const logging::LogRecord& record) override;

 private:
  InterpreterGate& gate_;
};

}  // namespace quonserver::python
