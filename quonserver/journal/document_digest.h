// The SHA-256 of a document, as the journal keeps it: 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace quonserver::journal {

std::string sha256Hex(std::string_view document);

}  // namespace quonserver::journal
