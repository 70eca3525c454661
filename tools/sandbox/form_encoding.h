// SPDX-License-Identifier: Apache-2.0
// Decoding of application/x-www-form-urlencoded text: request bodies and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quonserver::sandbox {

// Name/value pairs in their order of appearance, '+' and %XX decoded.
// Empty when the text is malformed (a bad %-escape).
std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view form);

}  // namespace quonserver::sandbox
