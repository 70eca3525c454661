// One log event as handlers and formatters see it, and the clock records are stamped with.
#pragma once

#include <chrono>
#include <string>

#include "quonserver/logging/levels.h"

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

// Where records get their creation time; tests install a fixed one.
class RecordClock {
 public:
  virtual ~RecordClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// Installs the clock records are stamped with (nullptr: the system clock). The clock must
// outlive every record created while it is installed.
void setRecordClock(const RecordClock* clock);
std::chrono::system_clock::time_point recordTime();
// When logging started, the origin of %(relativeCreated)d.
std::chrono::system_clock::time_point startTime();

}  // namespace quonserver::logging
