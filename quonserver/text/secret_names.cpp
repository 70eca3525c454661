// SPDX-License-Identifier: Apache-2.0
// The secret-name rule, written once for decoded replies and query strings alike.
#include "quonserver/text/secret_names.h"

#include <algorithm>
#include <array>
#include <string>

namespace quonserver::text {

namespace {

std::string foldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isSecretName(std::string_view name) {
  // A suffix, not a whole name: services prefix them freely (clientSecret, X-Amz-Signature).
  static constexpr std::array<std::string_view, 16> kWords = {
      "token",      "secret",      "password",  "passwd", "pwd",  "pass",
      "passphrase", "sig",         "signature", "key",    "auth", "authorization",
      "credential", "credentials", "ticket",    "cookie"};
  const std::string folded = foldedName(name);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&folded](std::string_view word) { return folded.ends_with(word); });
}

}  // namespace quonserver::text
