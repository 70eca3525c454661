// SPDX-License-Identifier: Apache-2.0
// Splitting a fuzz input into the fields a target reads, one per line.
#pragma once

#include <string_view>

namespace quonserver::fuzz {

// The text up to the next newline, taken off the front of `rest`; all of it when none is left.
inline std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace quonserver::fuzz
