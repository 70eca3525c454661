// SPDX-License-Identifier: Apache-2.0
// Form decoding shared by the token endpoint (body) and every resource (query string).
#include "tools/sandbox/form_encoding.h"

#include "quonserver/text/url_text.h"

namespace quonserver::sandbox {

// Splits form text at '&', percent-decodes both sides of each part with '+' as space, and skips
// empty parts. A part without '=' gets an empty value, so "a=1&&b" yields (a,"1") and (b,""). One
// bad escape discards the whole result.
std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view form) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!form.empty()) {
    size_t amp = form.find('&');
    std::string_view part = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' splits the part, so "k=a=b" gives the value "a=b".
    size_t eq = part.find('=');
    auto name = text::percentDecode(part.substr(0, eq), text::Spaces::plus);
    auto value =
        text::percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1),
                            text::Spaces::plus);
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

}  // namespace quonserver::sandbox
