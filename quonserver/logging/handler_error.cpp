// SPDX-License-Identifier: Apache-2.0
// Reports a dropped record on stderr, as Python's handleError does, without throwing.
#include "quonserver/logging/handler_error.h"

#include <unistd.h>

#include <string>

namespace quonserver::logging {

void reportHandlerError(const LogRecord& record, std::string_view what) noexcept {
  try {
    std::string base = record.pathname;
    if (auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
    std::string text = "Logging error: " + std::string(what) + "\nLogged from file " + base +
                       ", line " + std::to_string(record.lineno) + "\n";
    // stderr may be the stream that failed: nothing more to do then.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  } catch (...) {
  }
}

}  // namespace quonserver::logging
