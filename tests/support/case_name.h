// SPDX-License-Identifier: Apache-2.0
// A readable name for a parameterised case whose table has no name column: its position, then
// its own text cut down to the letters, digits and underscores a test name may hold ("empty"
// for no text, "symbols" for text without a letter or digit).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quonserver::testing {

inline std::string caseName(std::size_t index, std::string_view text) {
  constexpr std::size_t kLongestText = 40;
  const std::string prefix = std::to_string(index);
  std::string name = prefix;
  for (char c : text) {
    if (name.size() - prefix.size() >= kLongestText) break;
    const bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii) {
      if (name.size() == prefix.size()) name += '_';
      name += c;
    } else if (name.size() > prefix.size() && name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  if (name.size() == prefix.size()) name += text.empty() ? "_empty" : "_symbols";
  return name;
}

}  // namespace quonserver::testing
