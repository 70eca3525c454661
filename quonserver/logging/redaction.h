// SPDX-License-Identifier: Apache-2.0
// Renders JSON values the way Python 2.7 prints a decoded reply (str of a dict/list), with
// every secret masked so that no token, signature or password ever reaches a log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace quonserver::logging {

// Python 2.7 repr of a value decoded by json.loads, as DEBUG records show a decoded reply:
// {u'id': 7, u'ok': True, u'x': None}, strings as u'...', floats as repr(float). Objects print
// their members in the order nlohmann::json keeps them (sorted by key). The value of every
// member with a secret name (text::isSecretName), at any depth and whatever its type, prints
// as u'***'; every string is shown as text::urlForLog shows a URL at DEBUG (no user:password@,
// secret query parameters masked).
std::string redactedRepr(const nlohmann::json& value);
// The same, cut after `limit` characters with "..." appended: enough to recognise a value in a
// log line without printing all of a huge one.
std::string redactedRepr(const nlohmann::json& value, std::size_t limit);

// The same for records above DEBUG (a job that cannot be handled, say): every string loses its
// query string and fragment as well, whatever its shape, since a signed link carries its
// signature under any name. Cut after `limit` characters.
std::string recordRepr(const nlohmann::json& value, std::size_t limit);

}  // namespace quonserver::logging
