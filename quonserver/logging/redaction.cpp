// Masking of secret members in logged replies.
#include "quonserver/logging/redaction.h"

#include <algorithm>
#include <array>

#include "quonserver/text/python_values.h"
#include "quonserver/text/url_text.h"

namespace quonserver::logging {

bool isSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kSecrets = {
      "token", "access_token", "refresh_token", "client_secret", "secret", "password"};
  return std::any_of(kSecrets.begin(), kSecrets.end(),
                     [key](std::string_view s) { return text::equalsIgnoringCase(s, key); });
}

std::string redactedRepr(const nlohmann::json& value) {
  return text::repr(value, {.hideMember = isSecretKey, .hiddenValue = "u'***'", .limit = {}});
}

std::string redactedRepr(const nlohmann::json& value, std::size_t limit) {
  return text::repr(value, {.hideMember = isSecretKey, .hiddenValue = "u'***'", .limit = limit});
}

}  // namespace quonserver::logging
