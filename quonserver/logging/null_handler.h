// SPDX-License-Identifier: Apache-2.0
// logging.NullHandler: takes records and writes nothing, so a logger counts as handled.
#pragma once

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

class NullHandler : public Handler {
 protected:
  void emit(const LogRecord&) override {}
};

}  // namespace quonserver::logging
