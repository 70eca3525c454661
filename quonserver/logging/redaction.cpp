// SPDX-License-Identifier: Apache-2.0
// Masking of secrets in logged values: secret-named members and whatever a URL carries.
#include "quonserver/logging/redaction.h"

#include <optional>

#include "quonserver/python27/python_values.h"
#include "quonserver/text/secret_names.h"
#include "quonserver/text/url_text.h"

namespace quonserver::logging {

namespace {

// Every public entry point goes through here; they differ only in how much of a URL survives and
// whether the text is cut at a length.
std::string shown(const nlohmann::json& value, text::UrlDetail detail,
                  std::optional<std::size_t> limit) {
  // Each member whose name text::isSecretName accepts is shown as the fixed u'***' text, and each
  // string value goes through urlForLog at the chosen detail.
  return text::repr(
      value, {.hideMember = text::isSecretName,
              .hiddenValue = "u'***'",
              .showString = [detail](std::string_view s) { return text::urlForLog(s, detail); },
              .limit = limit});
}

}  // namespace

std::string redactedRepr(const nlohmann::json& value) {
  // No limit is given, so the whole value is rendered; query strings stay, with only their secret
  // parameters masked.
  return shown(value, text::UrlDetail::maskedQuery, std::nullopt);
}

std::string redactedRepr(const nlohmann::json& value, std::size_t limit) {
  return shown(value, text::UrlDetail::maskedQuery, limit);
}

std::string recordRepr(const nlohmann::json& value, std::size_t limit) {
  // noQuery rather than maskedQuery, so every string loses its whole query string and fragment,
  // not just secret parameters.
  return shown(value, text::UrlDetail::noQuery, limit);
}

}  // namespace quonserver::logging
