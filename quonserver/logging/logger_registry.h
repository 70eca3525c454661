// SPDX-License-Identifier: Apache-2.0
// The loggers by dotted name: created on first use, each hanging from its nearest ancestor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quonserver::logging {

class Logger;

// The logger of that dotted name, created on first use; "" (or "root") is the root logger.
Logger& getLogger(std::string_view name = "");

// Flushes every handler of every logger; called before the process exits.
void flushAll();

// Opens again every log file a handler of any logger writes to (each handler once); returns
// how many files that was, and one Python-worded error text for each file that could not be
// opened again (its handler keeps writing to the file it had).
struct ReopenOutcome {
  int reopened = 0;
  std::vector<std::string> failures;
};
ReopenOutcome reopenLogFiles();

// Every logger created so far, root excluded, by name.
std::vector<Logger*> existingLoggers();

}  // namespace quonserver::logging
