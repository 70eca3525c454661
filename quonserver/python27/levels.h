// SPDX-License-Identifier: Apache-2.0
// The numeric log levels, as Python numbers them, and their names.
#pragma once

#include <string>

namespace quonserver::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
inline constexpr int WARN = WARNING;
inline constexpr int FATAL = CRITICAL;

// The Python name of a level ("DEBUG", ...), or "Level N" for other numbers.
std::string levelName(int level);

}  // namespace quonserver::logging
