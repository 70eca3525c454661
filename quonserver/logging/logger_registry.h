// The loggers by dotted name: created on first use, each hanging from its nearest ancestor.
#pragma once

#include <string_view>
#include <vector>

namespace quonserver::logging {

class Logger;

// The logger of that dotted name, created on first use; "" (or "root") is the root logger.
Logger& getLogger(std::string_view name = "");

// Flushes every handler of every logger; called before the process exits.
void flushAll();

// Every logger created so far, root excluded, by name.
std::vector<Logger*> existingLoggers();

}  // namespace quonserver::logging
