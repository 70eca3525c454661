// SPDX-License-Identifier: Apache-2.0
// Reading the configuration file's keys: each key read here once, with its type, range and
// default; nowhere else.
#include "quonserver/settings/parse_settings.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "quonserver/net/listen_address.h"
#include "quonserver/state/configuration.h"
#include "quonserver/state/delay_value.h"
#include "quonserver/text/url_text.h"

namespace quonserver::settings {

namespace {

using nlohmann::json;

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

// How messages name the file.
std::string placeOf(const std::string& path) {
  return path.empty() ? "configuration" : path;
}

// The file's top-level keys, with errors of one shape naming the file and the key.
class Keys {
 public:
  Keys(const json& file, const std::string& path) : file_(file), place_(placeOf(path)) {}

  [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
    throw ConfigError(place_ + ": key " + quoted(key) + " " + reason);
  }

  // A required key's value; MissingKeyError when it is absent.
  const json& required(std::string_view key) const {
    const json* found = optional(key);
    if (found == nullptr)
      throw MissingKeyError(place_ + ": missing key " + quoted(key), std::string(key));
    return *found;
  }
  // An optional key's value; null when it is absent.
  const json* optional(std::string_view key) const {
    auto it = file_.find(key);
    return it == file_.end() ? nullptr : &*it;
  }

  // `value` of `key` when it has the type `wanted` names (number_float: any number); fails
  // naming both types otherwise. Booleans are not numbers: a true "retryDelayFactor" is a
  // mistake, not a 1.
  const json& typed(std::string_view key, const json& value, json::value_t wanted) const {
    const bool ok =
        wanted == json::value_t::number_float ? value.is_number() : value.type() == wanted;
    if (!ok) fail(key, "must be " + jsonTypeName(json(wanted)) + ", not " + jsonTypeName(value));
    return value;
  }

  const json& number(std::string_view key) const {
    return typed(key, required(key), json::value_t::number_float);
  }
  std::string string(std::string_view key) const {
    return typed(key, required(key), json::value_t::string).get<std::string>();
  }
  const json& object(std::string_view key) const {
    return typed(key, required(key), json::value_t::object);
  }
  std::optional<std::string> optionalString(std::string_view key) const {
    const json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    return typed(key, *value, json::value_t::string).get<std::string>();
  }
  // Nothing when absent; the number otherwise.
  const json* optionalNumber(std::string_view key) const {
    const json* value = optional(key);
    if (value != nullptr) typed(key, *value, json::value_t::number_float);
    return value;
  }

 private:
  const json& file_;
  std::string place_;
};

// Every length of time the file gives lies in a range of its own that ends at one day: longer
// than that, a wait is a slip (1e10 for 10), and the clocks it is added to run out near 292
// years. The floors keep a tiny figure from turning a wait into a loop.
constexpr double kLongestSeconds = 86400;

// A number of seconds from `floor` to kLongestSeconds; above 0 when `floor` is 0.
double secondsWithin(const Keys& keys, std::string_view key, const json& value, double floor) {
  const double seconds = value.get<double>();
  const bool aboveFloor = floor > 0 ? seconds >= floor : seconds > 0;
  if (!(aboveFloor && seconds <= kLongestSeconds)) {
    keys.fail(key, floor > 0 ? fmt::format("must be a number of seconds from {:g} to {:g}", floor,
                                           kLongestSeconds)
                             : fmt::format("must be a number of seconds above 0, at most {:g}",
                                           kLongestSeconds));
  }
  return seconds;
}

// The reconnect delay: at least a tenth of a second, so that no figure reconnects in a loop
// while the broker cannot be reached. All three are checked for type before either range.
constexpr double kShortestRetryDelay = 0.1;

PushSettings pushSettings(const Keys& keys) {
  const json& start = keys.number("retryDelayStart");
  const json& factor = keys.number("retryDelayFactor");
  const json& ceiling = keys.number("retryDelayMax");
  secondsWithin(keys, "retryDelayStart", start, kShortestRetryDelay);
  secondsWithin(keys, "retryDelayMax", ceiling, kShortestRetryDelay);
  return {.retryDelayStart = delayOf(start),
          .retryDelayFactor = factorOf(factor),
          .retryDelayMax = delayOf(ceiling)};
}

// The client secret, the refresh token and every bearer token go to this base. It is parsed
// here as the service client will parse it, so that a slip stops start-up naming the key
// rather than failing the first request; the message never quotes it (it may hold a password).
std::string server(const Keys& keys) {
  std::string server = keys.string("server");
  const auto isSpace = [](unsigned char c) { return c <= ' ' || c == 0x7f; };
  if (!server.empty() && (isSpace(server.front()) || isSpace(server.back())))
    keys.fail("server", "must not begin or end with white space");
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) keys.fail("server", "is not a URL (a bad character or %-escape)");
  const std::string scheme = text::lower(parsed->scheme());
  const std::string notHttps = "must use https:// (plain http:// only to a loopback host)";
  if (scheme != "https" && scheme != "http") keys.fail("server", notHttps);
  if (parsed->encoded_host().empty()) keys.fail("server", "is not a URL with a host");
  if (parsed->has_port() && !text::portNumber(parsed->port()))
    keys.fail("server", "has a port outside 1 to 65535");
  if (scheme == "http" && !text::isLoopbackHost(parsed->host_address()))
    keys.fail("server", notHttps);
  return server;
}

// Parsed and resolved as the listener will: a bad text stops start-up, not the listener later.
std::optional<std::string> metricsListen(const Keys& keys) {
  auto listen = keys.optionalString("metricsListen");
  if (!listen) return std::nullopt;
  try {
    net::parseListenAddress(*listen);
  } catch (const std::exception& e) {
    keys.fail("metricsListen", std::string("is not an address to listen on: ") + e.what());
  }
  return listen;
}

// An optional length of time: absent, or seconds from `floor` (above 0 when it is 0) to a day.
std::optional<std::chrono::duration<double>> optionalSeconds(const Keys& keys, std::string_view key,
                                                             double floor) {
  const json* value = keys.optionalNumber(key);
  if (value == nullptr) return std::nullopt;
  return std::chrono::duration<double>(secondsWithin(keys, key, *value, floor));
}

// How much shorter than its figure each retry or reconnect wait may be drawn: 0 (absent) keeps
// every delay exact; 1 may draw a wait down to nothing.
double retryDelayJitter(const Keys& keys) {
  const json* value = keys.optionalNumber("retryDelayJitter");
  if (value == nullptr) return 0;
  const double jitter = value->get<double>();
  if (!(jitter >= 0 && jitter <= 1)) keys.fail("retryDelayJitter", "must be a number from 0 to 1");
  return jitter;
}

JournalSettings journal(const Keys& keys) {
  JournalSettings journal;
  if (auto path = keys.optionalString("journal")) journal.path = std::move(*path);
  if (journal.path.empty()) keys.fail("journal", "must not be empty");
  if (const json* cap = keys.optional("maxDocumentBytes")) {
    const bool whole =
        cap->is_number_unsigned() || (cap->is_number_integer() && cap->get<std::int64_t>() >= 0);
    if (!whole || cap->get<std::uint64_t>() == 0)
      keys.fail("maxDocumentBytes", "must be a whole number of bytes above 0");
    journal.maxDocumentBytes = cap->get<std::uint64_t>();
  }
  return journal;
}

}  // namespace

ParsedSettings parseSettings(const json& file, const std::string& path) {
  const Keys keys(file, path);
  ParsedSettings settings;
  settings.push = pushSettings(keys);
  settings.service.server = server(keys);
  settings.logging = keys.object("logging");
  settings.ops.metricsListen = metricsListen(keys);
  settings.ops.stopGrace = optionalSeconds(keys, "stopGraceSeconds", 0);
  // A poll is a list request: more than one a second is a flood, not a fallback.
  settings.worker.pollInterval = optionalSeconds(keys, "pollInterval", 1);
  settings.journal = journal(keys);
  settings.service.refreshToken = keys.string("refreshToken");
  if (auto id = keys.optionalString("clientId")) settings.service.clientId = std::move(*id);
  if (auto secret = keys.optionalString("clientSecret"))
    settings.service.clientSecret = std::move(*secret);
  settings.senderPort = keys.required("port");
  const double jitter = retryDelayJitter(keys);
  settings.push.retryDelayJitter = jitter;
  settings.service.retryDelayJitter = jitter;
  settings.worker.retryDelayJitter = jitter;
  return settings;
}

std::vector<std::string> settingsWarnings(const Settings& settings, const std::string& path) {
  const std::string place = placeOf(path);
  const PushSettings& push = settings.push;
  std::vector<std::string> warnings;
  const json factor = factorValue(push.retryDelayFactor);
  if (factor.get<double>() < 1)
    warnings.push_back(place + ": key \"retryDelayFactor\" is " + factor.dump() +
                       ", below 1: the reconnect delay shrinks after each failed or lost "
                       "connection, down to 0.5 s");
  if (time::lengthOf(push.retryDelayMax) < time::lengthOf(push.retryDelayStart)) {
    const std::string ceiling = delayValue(push.retryDelayMax).dump();
    warnings.push_back(place + ": key \"retryDelayMax\" is " + ceiling +
                       ", below \"retryDelayStart\" (" + delayValue(push.retryDelayStart).dump() +
                       "): every reconnect delay after a failed or lost connection is at most " +
                       ceiling + " s");
  }
  // Health names the jobs under way: served beyond this machine, it tells them to the network.
  if (const auto& listen = settings.ops.metricsListen) {
    try {
      if (!net::parseListenAddress(*listen).address().is_loopback())
        warnings.push_back(place + ": key \"metricsListen\" is \"" + *listen +
                           "\", not a loopback address: /healthz and /metrics, which name the "
                           "jobs under way, answer anyone on the network who can reach it");
    } catch (const std::exception&) {
      // Checked by parseSettings; a name that no longer resolves fails at the listener.
    }
  }
  return warnings;
}

}  // namespace quonserver::settings
