// SPDX-License-Identifier: Apache-2.0
// Thread names for %(threadName)s, set by the threads themselves.
#pragma once

#include <string>

namespace quonserver::logging {

// Names the calling thread for %(threadName)s; the main thread is "MainThread" already.
void setThreadName(std::string name);
std::string currentThreadName();

}  // namespace quonserver::logging
