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

// Processes the section in Python's order; the first error throws ConfigError and whatever
// was done before it stays done, as in Python.
void dictConfig(const nlohmann::json& section);

// Python's level conversion: an integer as it is, a level name ("DEBUG", "WARN", ...).
// Throws std::runtime_error with Python's message otherwise ("Unknown level: u'info'").
int checkLevel(const nlohmann::json& level);

}  // namespace quonserver::logging
