// SPDX-License-Identifier: Apache-2.0
// One log event as handlers and formatters see it, and the time records are stamped with.
#pragma once

#include <chrono>
#include <string>

#include "quonserver/python27/levels.h"
#include "quonserver/time/time_source.h"

namespace quonserver::logging {

// One log event, as the handlers and formatters see it.
struct LogRecord {
  std::string name;
  int levelno = NOTSET;
  std::string msg;  // the message with its arguments substituted
  std::chrono::system_clock::time_point created;
  std::string pathname;
  int lineno = 0;
  std::string funcName;
  unsigned long thread = 0;
  std::string threadName;
  int process = 0;
  std::string excText;  // description of an exception, appended after the record
};

// Installs the time source whose wall time records are stamped with (nullptr: the system's).
// Records are made on every thread, so it is one for the process; tests install a simulated
// one. It must outlive every record created while it is installed.
void setRecordClock(const time::TimeSource* time);
std::chrono::system_clock::time_point recordTime();
// When logging started, the origin of %(relativeCreated)d.
std::chrono::system_clock::time_point startTime();

}  // namespace quonserver::logging
