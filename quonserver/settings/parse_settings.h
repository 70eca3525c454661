// SPDX-License-Identifier: Apache-2.0
// Reading the configuration file's keys into Settings: once, at start-up, before anything is
// sent, so that a bad key stops the relay where the operator is looking.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quonserver/settings/settings.h"

namespace quonserver::settings {

// What start-up reads from the file: the typed settings, and the two values it hands on as the
// file wrote them.
struct ParsedSettings : Settings {
  // The "logging" section, an object, read as dictConfig reads it.
  nlohmann::json logging;
  // "port", handed unchanged to the sender plug-in, whose meaning it has.
  nlohmann::json senderPort;
};

// Reads and checks every key the relay uses from `file` (a JSON object) read from `path`.
// Throws ConfigError with one line "<path>: key "<key>" <reason>" (MissingKeyError with
// "<path>: missing key "<key>"" for a required key that is absent); the message never quotes
// a value but a "metricsListen" text. Keys are checked in a fixed order, the first fault wins.
ParsedSettings parseSettings(const nlohmann::json& file, const std::string& path);

// One warning per setting that works but is likely a slip (a factor below 1, a ceiling below
// the start) or exposes the relay (health served beyond loopback), naming the file, the key
// and the value; to be logged once logging is up.
std::vector<std::string> settingsWarnings(const Settings& settings, const std::string& path);

}  // namespace quonserver::settings
