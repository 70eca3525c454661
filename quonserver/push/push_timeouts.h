// Every deadline of the push channel in one place. Tests shorten them by assigning to
// pushTimeouts before connecting; production keeps the defaults.
#pragma once

namespace quonserver::push {

struct PushTimeouts {
  double connect = 30;       // TCP connect, per attempt
  double tlsHandshake = 10;  // wss:// only
  double websocketHandshake = 10;
  double welcome = 10;         // from the WebSocket handshake to the server's WELCOME
  double call = 30;            // each RPC, the two authentication calls included
  double idleBeforePing = 30;  // silence from the server before we ping it
  double pingAnswer = 30;      // after the ping, wait this long for any frame at all
};

// Read at the start of each phase, so a change applies to the next phase that starts.
inline PushTimeouts pushTimeouts;

}  // namespace quonserver::push
