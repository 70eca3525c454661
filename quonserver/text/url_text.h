// Text operations on URLs shared by the service client, the push channel and the sandbox:
// ASCII case folding, scheme syntax, percent-encoding and the form of a URL fit for a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quonserver::text {

// ASCII lower-casing; bytes outside A-Z are kept as they are.
std::string lower(std::string_view s);
// ASCII case-insensitive equality.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A scheme as URL parsers accept it before the first ':': non-empty, letters, digits, + - .
// (a leading digit included, as Python 2.7's urlparse allows).
bool isScheme(std::string_view s);

enum class Spaces { percent, plus };
// %XX-encodes every byte but A-Z a-z 0-9 _ . - and those in `safe`; with Spaces::plus a space
// becomes '+' (form encoding) unless `safe` keeps it.
std::string percentEncode(std::string_view s, std::string_view safe = {},
                          Spaces spaces = Spaces::percent);
// Decodes every %XX, and with Spaces::plus each '+' to a space; nullopt for a '%' that does
// not start two hex digits.
std::optional<std::string> percentDecode(std::string_view s, Spaces spaces = Spaces::percent);
// The value of a hex digit, -1 for anything else.
int hexDigitValue(char c);

// The URL as logs and error messages may show it: no query string or fragment (a query may
// carry a signature or token) and no user information (user:password@) before the host.
std::string urlForLog(std::string_view url);

}  // namespace quonserver::text
