// SPDX-License-Identifier: Apache-2.0
// The device's state as operators see it.
#include "quonserver/ops/device_status.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <set>

namespace quonserver::ops {

namespace {

std::string describeState(const DeviceState& s) {
  // State "stopped", reasons media-empty-error and media-needed, message "Load paper" give
  // "printer stopped (media-empty-error, media-needed): Load paper"; with no reasons or no message
  // that part is left out.
  std::string text = "printer " + s.state;
  if (!s.reasons.empty()) {
    text += " (";
    for (std::size_t i = 0; i < s.reasons.size(); ++i) text += (i ? ", " : "") + s.reasons[i];
    text += ")";
  }
  if (!s.message.empty()) text += ": " + s.message;
  return text;
}

// Label values come from the device: only the characters of IPP keywords are kept, so no
// device can break the exposition format.
std::string labelValue(const std::string& text) {
  // "media-empty-error" stays as it is, a value with quotes or spaces loses them, one with nothing
  // left becomes "unknown", and the result is cut to 100 characters.
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += c;
    }
  }
  return out.empty() ? "unknown" : out.substr(0, 100);
}

}  // namespace

void DeviceStatus::set(DeviceState state) {
  std::lock_guard lock(mutex_);
  // The whole state is replaced under the mutex, and `get` returns a copy, so the reactor's thread
  // never sees half of a report.
  state_ = std::move(state);
}

std::optional<DeviceState> DeviceStatus::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string DeviceStatus::describe() const {
  auto state = get();
  return state ? describeState(*state) : "";
}

HealthReport DeviceStatus::fold(HealthReport relay) const {
  auto state = get();
  // An unhealthy relay keeps its own reason, and before any report nothing changes.
  if (!state || !relay.healthy) return relay;
  // A down device replaces the healthy answer with the device's description; a troubled one
  // appends it after "; ", and the relay stays healthy.
  if (state->down()) return {false, describeState(*state)};
  if (state->troubled()) relay.reason += (relay.reason.empty() ? "" : "; ") + describeState(*state);
  return relay;
}

std::string DeviceStatus::render() const {
  auto state = get();
  if (!state) return "";
  // The label values change with each report: a registry of the moment renders them.
  prometheus::Registry registry;
  prometheus::BuildGauge()
      .Name("quonserver_device_state")
      .Help(
          "The state the sender's device last reported (1), \"unreachable\" when it could not "
          "be asked.")
      .Register(registry)
      .Add({{"state", labelValue(state->state)}})
      .Set(1);
  auto& reasons = prometheus::BuildGauge()
                      .Name("quonserver_device_state_reason")
                      .Help(
                          "The reasons the sender's device last reported "
                          "(printer-state-reasons), 1 each.")
                      .Register(registry);
  // The set drops repeated reasons and puts them in sorted order before each gets its series.
  for (const auto& r : std::set<std::string>(state->reasons.begin(), state->reasons.end()))
    reasons.Add({{"reason", labelValue(r)}}).Set(1);
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace quonserver::ops
