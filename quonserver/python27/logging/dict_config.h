// SPDX-License-Identifier: Apache-2.0
// Applies a "logging" configuration section written for Python's logging.config.dictConfig
// (schema version 1): formatters, filters, handlers, loggers and root.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quonserver::logging {

// A section dictConfig rejects; the message names the entry at fault, worded as Python 2.7
// words its ValueError ("Unable to configure handler u'file': ...").
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What becomes of the log files the section names: opened (created when missing), or only
// tried, for a check that must leave the file system as it was: each handler is built as if
// "delay" were set, and a file that could not be opened fails it with the error opening it
// would give.
enum class LogFiles { open, tryOnly };

// Processes the section in Python's order; the first error throws ConfigError and whatever
// was done before it stays done, as in Python.
void dictConfig(const nlohmann::json& section, LogFiles files = LogFiles::open);

// Python's level conversion: an integer as it is, a level name ("DEBUG", "WARN", ...).
// Throws std::runtime_error with Python's message otherwise ("Unknown level: u'info'").
int checkLevel(const nlohmann::json& level);

}  // namespace quonserver::logging
