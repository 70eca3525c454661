// SPDX-License-Identifier: Apache-2.0
// Fault switches: thread-safe holder and the JSON spelling used by the admin port.
#include "tools/sandbox/fault_switches.h"

#include <stdexcept>
#include <string>

namespace quonserver::sandbox {

// Holds the live Faults behind one mutex and converts them to and from the admin port's JSON. get
// returns a copy, so callers work from a consistent snapshot without holding the lock. roll and
// takeUnauthorized also lock, because they touch the random engine and the pending count.
// visitFields pairs each JSON key with its field, and the overloaded store and load choose the
// conversion by field type, so toJson and applyJson cover exactly the same keys.
Faults FaultSwitches::get() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void FaultSwitches::set(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

bool FaultSwitches::roll(double rate) {
  // Rates at or beyond either end skip both the lock and the draw.
  if (rate <= 0) return false;
  if (rate >= 1) return true;
  std::lock_guard lock(mutex_);
  // A rate of 0.25 returns true when the uniform draw falls below 0.25, which happens about one
  // call in four.
  return std::uniform_real_distribution<double>(0, 1)(random_) < rate;
}

// The check and the decrement happen under one lock, so a count of 3 gives true to exactly three
// callers even when they race.
bool FaultSwitches::takeUnauthorized() {
  std::lock_guard lock(mutex_);
  if (faults_.unauthorizedCount == 0) return false;
  --faults_.unauthorizedCount;
  return true;
}

namespace {

// One table drives both directions so the two can never disagree.
template <class Visitor>
void visitFields(Faults& f, Visitor&& v) {
  v("unavailableRate", f.unavailableRate);
  v("unauthorizedCount", f.unauthorizedCount);
  v("unauthorizedRate", f.unauthorizedRate);
  v("tokenStatus", f.tokenStatus);
  v("replyDelayMs", f.replyDelay);
  v("stall", f.stall);
  v("stallDocuments", f.stallDocuments);
  v("resetMidDocument", f.resetMidDocument);
  v("emptyDocuments", f.emptyDocuments);
  v("invalidJobList", f.invalidJobList);
  v("headerTrickleMs", f.headerTrickle);
  v("bodyTrickleMs", f.bodyTrickle);
  v("oversizedHeaderBytes", f.oversizedHeaderBytes);
  v("gzipBombBytes", f.gzipBombBytes);
  v("dropIntervalMs", f.dropInterval);
  v("refuseWebsocket", f.refuseWebsocket);
  v("omitSubprotocol", f.omitSubprotocol);
  v("noWelcome", f.noWelcome);
  v("ignoreCra", f.ignoreCra);
  v("refuseCra", f.refuseCra);
  v("silent", f.silent);
  v("malformedEvents", f.malformedEvents);
  v("binaryEvents", f.binaryEvents);
}

void store(const std::string& key, const nlohmann::json& value, double& field) {
  // Integers such as 1 pass as numbers, while 1.5 or -0.1 throw with the key's name.
  if (!value.is_number()) throw std::invalid_argument("fault \"" + key + "\" needs a number");
  double rate = value.get<double>();
  if (rate < 0 || rate > 1) throw std::invalid_argument("fault \"" + key + "\" is a rate in 0..1");
  field = rate;
}

void store(const std::string& key, const nlohmann::json& value, unsigned& field) {
  // The sign is checked through a long long read before the unsigned conversion, so -1 is refused
  // rather than wrapped.
  if (!value.is_number_integer() || value.get<long long>() < 0)
    throw std::invalid_argument("fault \"" + key + "\" needs a non-negative integer");
  field = value.get<unsigned>();
}

void store(const std::string& key, const nlohmann::json& value, bool& field) {
  if (!value.is_boolean()) throw std::invalid_argument("fault \"" + key + "\" needs true or false");
  field = value.get<bool>();
}

void store(const std::string& key, const nlohmann::json& value, std::chrono::milliseconds& field) {
  // Durations are whole milliseconds: 250 is accepted, but 2.5 is refused because it is not an
  // integer.
  if (!value.is_number_integer() || value.get<long long>() < 0)
    throw std::invalid_argument("fault \"" + key +
                                "\" needs a non-negative number of milliseconds");
  field = std::chrono::milliseconds(value.get<long long>());
}

nlohmann::json load(double v) {
  return v;
}
nlohmann::json load(unsigned v) {
  return v;
}
nlohmann::json load(bool v) {
  return v;
}
// Durations go out as their integer count, the same form the matching store accepts.
nlohmann::json load(std::chrono::milliseconds v) {
  return v.count();
}

}  // namespace

nlohmann::json toJson(const Faults& faults) {
  nlohmann::json out = nlohmann::json::object();
  // visitFields needs a mutable Faults, so the const argument is copied first; this visitor only
  // reads from the copy.
  Faults copy = faults;
  visitFields(copy, [&](const char* key, auto& field) { out[key] = load(field); });
  return out;
}

Faults applyJson(Faults base, const nlohmann::json& patch) {
  if (!patch.is_object()) throw std::invalid_argument("faults must be a JSON object");
  // Keys are applied one by one onto `base`, which is a copy. A throw therefore leaves the
  // caller's switches unchanged and drops the earlier valid keys of the same patch.
  for (const auto& item : patch.items()) {
    // Named copies: a lambda cannot capture a structured binding under clang 14.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    bool known = false;
    // Each key is compared against the whole table. A match stores the value by that field's type,
    // and a type error throws before `known` is set.
    visitFields(base, [&](const char* name, auto& field) {
      if (key == name) {
        store(key, value, field);
        known = true;
      }
    });
    if (!known) throw std::invalid_argument("unknown fault \"" + key + "\"");
  }
  // An empty object returns base unchanged.
  return base;
}

}  // namespace quonserver::sandbox
