// SPDX-License-Identifier: Apache-2.0
// Fuzz target: one text frame from the broker through the WAMP message parser. A frame that
// breaks the protocol is a ProtocolViolation; any other exception, crash or sanitizer report
// is a finding.
#include <cstdint>
#include <string_view>
#include <variant>

#include "quonserver/push/wamp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto message = quonserver::push::parseServerMessage(text);
    // The session copies and prints what it is given (a CALL's id goes into a DEBUG record).
    auto copy = message;
    if (auto* call = std::get_if<quonserver::push::ServerCallMessage>(&copy))
      (void)call->callId.dump();
    if (auto* event = std::get_if<quonserver::push::EventMessage>(&copy)) (void)event->event.dump();
  } catch (const quonserver::push::ProtocolViolation&) {
  }
  return 0;
}
