// SPDX-License-Identifier: Apache-2.0
// Reading the reference sender's "port" value.
#include "plugins/port_target.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace quonserver::senders {

namespace {

// Part of each error about a value of the wrong kind, so such a message lists every accepted form.
constexpr std::string_view kExpected =
    "a folder name, \"host:port\", a port number from 1 to 65535, \"ipp://...\", \"ipps://...\" "
    "or an object with a \"uri\"";

bool isIppUri(std::string_view text) {
  return text.rfind("ipp://", 0) == 0 || text.rfind("ipps://", 0) == 0;
}

// "ipp://" or "ipps://", then a host; the rest is the printer's or queue's path.
void checkIppUri(const std::string& uri) {
  if (!isIppUri(uri)) {
    throw std::invalid_argument("port uri \"" + uri + "\" is not an ipp:// or ipps:// address");
  }
  // rest is everything after the scheme, for example "printer:631/ipp/print". A leading slash or
  // colon means the host is empty.
  auto rest = uri.substr(uri.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') {
    throw std::invalid_argument("port uri \"" + uri + "\" names no host");
  }
  // An '@' anywhere after the scheme is refused, even in the path. Credentials therefore never sit
  // in a URI that error messages repeat.
  if (rest.find('@') != std::string::npos) {
    throw std::invalid_argument(
        "port uri: give the user name and password as \"user\" and \"password\", not in the "
        "address");
  }
}

// An absent member gives an empty string, which callers treat the same as not given. A present
// member of another type throws.
std::string stringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (!it->is_string())
    throw std::invalid_argument(std::string("port \"") + name + "\" is not a string");
  return it->get<std::string>();
}

IppTarget parseIppObject(const nlohmann::json& value) {
  // Unknown names are refused up front, so a misspelled member such as "cafile" is an error
  // instead of being ignored.
  static const char* const kMembers[] = {"uri", "caFile", "jobTimeout", "user", "password"};
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    if (std::find_if(std::begin(kMembers), std::end(kMembers),
                     [&](const char* known) { return name == known; }) == std::end(kMembers)) {
      throw std::invalid_argument("port has an unknown member \"" + name +
                                  "\": expected uri, caFile, jobTimeout, user, password");
    }
  }
  IppTarget target;
  target.uri = stringMember(value, "uri");
  if (target.uri.empty()) throw std::invalid_argument("port object has no \"uri\"");
  checkIppUri(target.uri);
  target.caFile = stringMember(value, "caFile");
  target.user = stringMember(value, "user");
  target.password = stringMember(value, "password");
  if (!target.password.empty() && target.user.empty()) {
    throw std::invalid_argument("port has a \"password\" but no \"user\"");
  }
  if (auto it = value.find("jobTimeout"); it != value.end()) {
    // Only integers from 1 to 86400 (one day) are accepted. Values like 1.5 or "60" are refused,
    // and dump() shows the given value in the message.
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 86400) {
      throw std::invalid_argument("port \"jobTimeout\" " + it->dump() +
                                  " is not a whole number of seconds from 1 to 86400");
    }
    target.jobTimeout = std::chrono::seconds(it->get<long long>());
  }
  return target;
}

// Called only for numbers and for values that are neither strings nor objects, so an object
// holding a password is never dumped.
std::string describe(const nlohmann::json& value) {
  return value.dump();
}

// "host:N" or ":N" with N a port number; a host may be a bracketed IPv6 address.
bool parseHostPort(const std::string& text, TcpTarget& out) {
  // The last colon separates host from port, so "[::1]:631" gives host "[::1]" and digits "631".
  // Text without a colon is not an address.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  auto host = text.substr(0, colon);
  auto digits = text.substr(colon + 1);
  // At most five digits keeps stoi from overflowing. A five-digit value out of range is caught
  // below.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A slash means a path, so "spool/a:1" stays a folder name.
  if (host.find('/') != std::string::npos) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  int port = std::stoi(digits);
  // Digits that form an address but give 0 or more than 65535 throw instead of falling back to a
  // folder, as with "printer:70000".
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("port " + text + ": " + digits +
                                " is not a port number from 1 to 65535");
  }
  // An empty host, as in ":9100", means the local machine.
  out.host = host.empty() ? "127.0.0.1" : host;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

// Chooses the target by JSON type. An integer is a local TCP port and an object is an IPP target.
// A string is tried as an IPP URI, then as host:port, and otherwise becomes a folder; any other
// type throws. "C:\spool" has non-digits after its colon, so it becomes a folder.
PortTarget parsePortTarget(std::string_view portJson) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(portJson);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument("port is not valid JSON: " + std::string(e.what()));
  }
  // Only integers count: 631.0 parses as a float and falls through to the final error.
  if (value.is_number_integer()) {
    auto n = value.get<long long>();
    if (n < 1 || n > 65535) {
      throw std::invalid_argument("port " + describe(value) + " is out of range: expected " +
                                  std::string(kExpected));
    }
    return TcpTarget{"127.0.0.1", static_cast<std::uint16_t>(n)};
  }
  if (value.is_string()) {
    auto text = value.get<std::string>();
    if (text.empty()) {
      throw std::invalid_argument("port is an empty string: expected " + std::string(kExpected));
    }
    // A bare URI string keeps the IppTarget defaults: the system's CAs, the default job timeout,
    // and no user or password.
    if (isIppUri(text)) {
      checkIppUri(text);
      IppTarget target;
      target.uri = text;
      return target;
    }
    TcpTarget tcp;
    if (parseHostPort(text, tcp)) return tcp;
    return FolderTarget{text};
  }
  if (value.is_object()) return parseIppObject(value);
  throw std::invalid_argument("port " + describe(value) + " is not usable: expected " +
                              std::string(kExpected));
}

}  // namespace quonserver::senders
