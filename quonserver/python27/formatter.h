// SPDX-License-Identifier: Apache-2.0
// Renders a record through a Python %-style format ("%(asctime)s %(levelname)-8s %(message)s"),
// byte for byte as Python 2.7's logging.Formatter does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quonserver/python27/log_record.h"

namespace quonserver::logging {

class Formatter {
 public:
  // An empty format means "%(message)s"; no (or an empty) datefmt means
  // "%Y-%m-%d %H:%M:%S,mmm" in local time.
  explicit Formatter(std::string format = "", std::optional<std::string> datefmt = std::nullopt);

  // The formatted record with its exception text on the following lines. Throws
  // std::runtime_error for a format Python could not apply (unknown field, bad conversion);
  // the handler then drops the record.
  std::string format(const LogRecord& record) const;
  // %(asctime)s of a record.
  std::string formatTime(const LogRecord& record) const;

  const std::string& formatString() const { return format_; }

 private:
  struct Field {
    std::string literal;  // text before the field
    std::string key;      // empty: no field (trailing literal)
    std::string flags;
    int width = -1;
    int precision = -1;
    char conversion = 's';
  };

  std::string format_;
  std::optional<std::string> datefmt_;
  std::vector<Field> fields_;
  std::string parseError_;
  bool usesTime_ = false;
};

}  // namespace quonserver::logging
