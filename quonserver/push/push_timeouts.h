// SPDX-License-Identifier: Apache-2.0
// Every deadline of the push channel in one place. Production keeps the defaults; tests
// shorten them in the context they connect with.
#pragma once

#include "quonserver/time/time_source.h"

namespace quonserver::push {

struct PushTimeouts {
  time::Seconds connect{30};       // TCP connect, per attempt
  time::Seconds tlsHandshake{10};  // wss:// only
  time::Seconds websocketHandshake{10};
  time::Seconds welcome{10};         // from the WebSocket handshake to the server's WELCOME
  time::Seconds call{30};            // each RPC, the two authentication calls included
  time::Seconds idleBeforePing{30};  // silence from the server before we ping it
  time::Seconds pingAnswer{30};      // after the ping, wait this long for any frame at all
};

}  // namespace quonserver::push
