// SPDX-License-Identifier: Apache-2.0
// logging.handlers.RotatingFileHandler: rolls file over to file.1, file.2 ... by size.
#pragma once

#include "quonserver/logging/file_handler.h"

namespace quonserver::logging {

class RotatingFileHandler : public FileHandler {
 public:
  RotatingFileHandler(const std::string& filename, std::string mode = "a", long long maxBytes = 0,
                      int backupCount = 0, std::optional<std::string> encoding = std::nullopt,
                      bool delay = false);

 protected:
  void emit(const LogRecord& record) override;

 private:
  void doRollover();
  long long maxBytes_;
  int backupCount_;
};

}  // namespace quonserver::logging
