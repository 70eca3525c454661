// SPDX-License-Identifier: Apache-2.0
// What the reference sender's "port" value asks for: a spool folder, a TCP address or an IPP
// printer (or a print server's queue).
#pragma once

#include <chrono>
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

// Ample for a long document on a slow printer; a job still unfinished then is cancelled.
inline constexpr std::chrono::seconds kDefaultJobTimeout{600};

struct IppTarget {
  std::string uri;     // ipp://host[:port]/path or ipps://...
  std::string caFile;  // empty: the system's trust store
  std::chrono::seconds jobTimeout = kDefaultJobTimeout;
  std::string user;  // empty: the relay's own user name
  std::string password;
};

using PortTarget = std::variant<FolderTarget, TcpTarget, IppTarget>;

// Reads the "port" value given as JSON text: a number N (127.0.0.1:N), a string "host:N", a
// string "ipp://..." or "ipps://...", an object {"uri": ..., "caFile": ..., "jobTimeout": ...,
// "user": ..., "password": ...} (only "uri" required), or a string naming a folder. Throws
// std::invalid_argument saying what was expected; a message never shows the password.
PortTarget parsePortTarget(std::string_view portJson);

}  // namespace quonserver::senders
