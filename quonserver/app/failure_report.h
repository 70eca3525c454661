// SPDX-License-Identifier: Apache-2.0
// The one-line report of a failure that ends the process, written the same way by the
// executable and by the Python module's start().
#pragma once

#include <exception>

namespace quonserver {

// Flushes the logs, writes "prog: message" (the message on one line) to stderr and returns
// the exit status, 1.
int reportFailure(const char* argv0, const std::exception_ptr& failure);

}  // namespace quonserver
