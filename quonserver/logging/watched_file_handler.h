// SPDX-License-Identifier: Apache-2.0
// logging.handlers.WatchedFileHandler: reopens its file when logrotate moved or removed it.
#pragma once

#include "quonserver/logging/file_handler.h"

namespace quonserver::logging {

class WatchedFileHandler : public FileHandler {
 public:
  using FileHandler::FileHandler;

 protected:
  void emit(const LogRecord& record) override;
};

}  // namespace quonserver::logging
