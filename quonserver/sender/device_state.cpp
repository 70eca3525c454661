// SPDX-License-Identifier: Apache-2.0
// Reading a sender's report of its device.
#include "quonserver/sender/device_state.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quonserver {

DeviceState parseDeviceState(std::string_view json) {
  // Parsing with exceptions turned off gives a discarded value for malformed text, which fails
  // is_object(), so broken JSON throws std::invalid_argument just as a wrong shape does.
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) throw std::invalid_argument("the device state is not a JSON object");
  DeviceState state;
  auto s = value.find("state");
  // A missing, non-text or empty "state" is rejected.
  if (s == value.end() || !s->is_string() || s->get<std::string>().empty()) {
    throw std::invalid_argument("the device state has no \"state\" text");
  }
  state.state = s->get<std::string>();
  // "reasons" may be absent; when present, one non-text entry rejects the whole report.
  if (auto r = value.find("reasons"); r != value.end()) {
    if (!r->is_array()) throw std::invalid_argument("the device state's \"reasons\" is no list");
    for (const auto& reason : *r) {
      if (!reason.is_string()) throw std::invalid_argument("a device state reason is no text");
      state.reasons.push_back(reason.get<std::string>());
    }
  }
  // A message that is not text is ignored, leaving it empty, rather than rejected.
  if (auto m = value.find("message"); m != value.end() && m->is_string()) {
    state.message = m->get<std::string>();
  }
  return state;
}

}  // namespace quonserver
