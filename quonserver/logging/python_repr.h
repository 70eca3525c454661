// How Python 2.7 prints values decoded from JSON: repr of strings (u'...'), floats and
// containers, and str() of a value, for log lines and configuration error messages.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quonserver::logging {

// repr() of a text: 'abc' or, with unicodePrefix, u'abc'; Python's quoting and escapes.
std::string pyStringRepr(std::string_view utf8, bool unicodePrefix = true);
// repr() of a float: the shortest text that reads back the same (1.0, 1e+16, 0.0001).
std::string pyFloatRepr(double value);
// str() of a float in Python 2.7: 12 significant digits (1797108799.32).
std::string pyFloatStr(double value);
// repr() of a value json.loads returned: {u'a': [1, 2.5, True, None]}.
std::string pyRepr(const nlohmann::json& value);
// str() of such a value: a string as it stands, anything else as repr.
std::string pyStr(const nlohmann::json& value);
// Python's type name for such a value ("unicode", "int", "ConvertingDict", ...), as it
// appears in dictConfig's messages.
std::string pyConfigTypeName(const nlohmann::json& value);

}  // namespace quonserver::logging
