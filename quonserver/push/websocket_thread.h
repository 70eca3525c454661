// The push channel's entry point: route the stop signals, connect, and run the reactor
// on the calling thread until something stops it.
#pragma once

#include <string>

namespace quonserver {

// Returns once the reactor has stopped. Throws std::invalid_argument, without running
// the reactor, when `url` is not a ws:// or wss:// address.
void WebsocketThread(const std::string& url);

}  // namespace quonserver
