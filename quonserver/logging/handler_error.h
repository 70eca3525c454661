// SPDX-License-Identifier: Apache-2.0
// What a handler does when it cannot write a record: drop it and say so on stderr.
#pragma once

#include <string_view>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

// Writes "Logging error: <what>" and the record's call site to stderr; never throws.
void reportHandlerError(const LogRecord& record, std::string_view what) noexcept;

}  // namespace quonserver::logging
