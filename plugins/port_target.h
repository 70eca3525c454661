// What the reference sender's "port" value asks for: a spool folder or a TCP address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quonserver::senders {

struct FolderTarget {
  std::string folder;
};

struct TcpTarget {
  std::string host;
  std::uint16_t port = 0;
};

using PortTarget = std::variant<FolderTarget, TcpTarget>;

// Reads the "port" value given as JSON text: a number N (127.0.0.1:N), a string "host:N", or a
// string naming a folder. Throws std::invalid_argument saying what was expected.
PortTarget parsePortTarget(std::string_view portJson);

}  // namespace quonserver::senders
