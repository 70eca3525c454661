// SPDX-License-Identifier: Apache-2.0
// Python 2.7's view of values decoded from JSON and of byte strings: str(), repr(), truth,
// len(), type names and code points, as log lines, error messages and query strings show them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quonserver::text {

// Code points of UTF-8 text as a decoder sees them: a byte that starts no valid sequence
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short) counts as one.
std::size_t codePoints(std::string_view utf8);
// The first n code points of utf8, by the same rule.
std::string_view firstCodePoints(std::string_view utf8, std::size_t n);

// repr() of a unicode string: u'abc', u"it's"; \t \n \r, \xNN, \uNNNN and \UNNNNNNNN escapes.
// A byte that is not valid UTF-8 prints as the character of that value.
std::string reprUnicode(std::string_view utf8);
// repr() of a byte string: 'abc', "it's"; \t \n \r and \xNN for every other byte outside
// printable ASCII.
std::string reprBytes(std::string_view bytes);
// The repr of the first `limit` bytes, followed by "..." when there were more.
std::string reprBytes(std::string_view bytes, std::size_t limit);

// repr() of a float: the shortest text that reads back the same (1.0, 1e+16, 0.0001, nan).
std::string reprFloat(double value);
// str() of a float: 12 significant digits, ".0" added to integral results (1797108799.32).
std::string strFloat(double value);

struct ReprOptions {
  // An object member whose name this accepts prints `hiddenValue` in place of its value, at
  // any depth and whatever the value's type.
  std::function<bool(std::string_view)> hideMember;
  std::string hiddenValue;
  // When set, every string, member names included, prints as the repr of what this returns.
  std::function<std::string(std::string_view)> showString;
  // Past this many characters the text is cut and "..." appended; the walk stops there, so a
  // huge value costs no more than the limit.
  std::optional<std::size_t> limit;
};

// repr() of a value json.loads returned: {u'a': [1, 2.5, True, None]}, 18446744073709551615L.
// Objects print their members in the order nlohmann::json keeps them (sorted by name).
std::string repr(const nlohmann::json& value, const ReprOptions& options = {});
// str() of such a value: a string as it stands, a float with 12 digits, a long without its L,
// anything else as its repr.
std::string str(const nlohmann::json& value);

// Python's truth test: {}, [], "", 0, 0.0, -0.0, False and None are false; NaN is true.
bool truth(const nlohmann::json& value);
// len(): members, elements or code points; nullopt where len() raises (numbers, bool, None).
std::optional<std::size_t> length(const nlohmann::json& value);
// type(value).__name__: dict, list, unicode, int, long, float, bool, NoneType.
std::string_view typeName(const nlohmann::json& value);

}  // namespace quonserver::text
