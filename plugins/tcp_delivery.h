// SPDX-License-Identifier: Apache-2.0
// Delivery over TCP: one connection per document, closed from both sides once it is through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "plugins/port_target.h"

namespace quonserver::senders {

// Connects, writes every byte, shuts down the sending side and waits until the peer closes the
// connection. Each wait (connect, a write, the peer's close) may last `idleTimeout`; a refused
// or reset connection, a failed write or a time-out throws std::runtime_error.
void deliverTcp(const TcpTarget& target, std::string_view document,
                std::chrono::milliseconds idleTimeout);

}  // namespace quonserver::senders
