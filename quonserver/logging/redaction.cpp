// Masking of secret members in logged replies.
#include "quonserver/logging/redaction.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "quonserver/logging/python_repr.h"

namespace quonserver::logging {

bool isSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kSecrets = {
      "token", "access_token", "refresh_token", "client_secret", "secret", "password"};
  return std::any_of(kSecrets.begin(), kSecrets.end(), [key](std::string_view s) {
    return s.size() == key.size() &&
           std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::string redactedRepr(const nlohmann::json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + redactedRepr(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value.items()) {
      out += (first ? "" : ", ") + pyStringRepr(k) + ": " +
             (isSecretKey(k) ? std::string("u'***'") : redactedRepr(v));
      first = false;
    }
    return out + "}";
  }
  return pyRepr(value);
}

}  // namespace quonserver::logging
