// Every deadline of the push channel in one place. Production keeps the defaults; tests
// shorten them in the context they connect with.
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

}  // namespace quonserver::push
