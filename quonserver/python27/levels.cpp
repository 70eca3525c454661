// SPDX-License-Identifier: Apache-2.0
// The names of the log levels.
#include "quonserver/python27/levels.h"

namespace quonserver::logging {

std::string levelName(int level) {
  switch (level) {
    case NOTSET:
      return "NOTSET";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    default:
      return "Level " + std::to_string(level);
  }
}

}  // namespace quonserver::logging
