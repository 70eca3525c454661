// SPDX-License-Identifier: Apache-2.0
// Text operations on URLs shared by the service client, the push channel and the sandbox:
// ASCII case folding, scheme syntax, percent-encoding and the forms of a URL fit for a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quonserver::text {

// The number a URL's port text gives: nullopt for anything but 1 to 65535 in decimal digits.
std::optional<std::uint16_t> portNumber(std::string_view digits);

// Whether a URL's host names this machine: an address in 127.0.0.0/8, ::1 (with or without
// its brackets), or the name "localhost" in any case. Nothing sent there leaves the machine.
bool isLoopbackHost(std::string_view host);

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

// How much of a URL's query a record may show.
enum class UrlDetail {
  // Records above DEBUG and every error text: no query string and no fragment at all.
  noQuery,
  // DEBUG records: the query and fragment kept, the value of every parameter with a secret
  // name (isSecretName) or holding user:password@ masked as ***.
  maskedQuery,
};

// The URL (or any text that may be one) as logs and error messages may show it. Whatever its
// shape, no user:password@ survives: in the authority ("https://user:pw@host", the last '@'
// before the host counts), without "//" ("user:pw@host/doc"), or further on ("/a/u:pw@b").
// An authority whose port is not a number (a password with a raw '/', '?' or '#' cuts the
// authority short there) shows as "host:***" with nothing after it.
std::string urlForLog(std::string_view url, UrlDetail detail = UrlDetail::noQuery);

}  // namespace quonserver::text
