// Renders JSON values the way Python 2.7 prints a decoded reply (str of a dict/list),
// with every secret-bearing member masked so that no token ever reaches a log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quonserver::logging {

// True for the member names whose values are never logged: "token", "access_token",
// "refresh_token", "client_secret", "secret", "password", in any letter case.
bool isSecretKey(std::string_view key);

// Python 2.7 repr of a value decoded by json.loads: {u'id': 7, u'ok': True, u'x': None},
// strings as u'...', floats as repr(float). Objects print their members in the order
// nlohmann::json keeps them (sorted by key). The value of every secret member, at any
// depth and whatever its type, prints as u'***'.
std::string redactedRepr(const nlohmann::json& value);
// The same, cut after `limit` characters with "..." appended: enough to recognise a value in a
// log line without printing all of a huge one.
std::string redactedRepr(const nlohmann::json& value, std::size_t limit);

}  // namespace quonserver::logging
