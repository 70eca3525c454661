// Reading the reference sender's "port" value.
#include "plugins/port_target.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace quonserver::senders {

namespace {

constexpr std::string_view kExpected =
    "a folder name, \"host:port\" or a port number from 1 to 65535";

std::string describe(const nlohmann::json& value) {
  return value.dump();
}

// "host:N" or ":N" with N a port number; a host may be a bracketed IPv6 address.
bool parseHostPort(const std::string& text, TcpTarget& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  auto host = text.substr(0, colon);
  auto digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (host.find('/') != std::string::npos) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  int port = std::stoi(digits);
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("port " + text + ": " + digits +
                                " is not a port number from 1 to 65535");
  }
  out.host = host.empty() ? "127.0.0.1" : host;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

PortTarget parsePortTarget(std::string_view portJson) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(portJson);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument("port is not valid JSON: " + std::string(e.what()));
  }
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
    TcpTarget tcp;
    if (parseHostPort(text, tcp)) return tcp;
    return FolderTarget{text};
  }
  throw std::invalid_argument("port " + describe(value) + " is not usable: expected " +
                              std::string(kExpected));
}

}  // namespace quonserver::senders
