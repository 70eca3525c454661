// SPDX-License-Identifier: Apache-2.0
// Form encoding of query parameters and of the token request body.
#include "quonserver/service/form_encoding.h"

#include <stdexcept>

#include "quonserver/python27/python_values.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

std::string encodeForm(const Params& params) {
  std::string out;
  auto add = [&out](const std::string& name, const nlohmann::json& value) {
    if (value.is_null()) return;
    if (value.is_structured()) {
      throw std::invalid_argument("query parameter \"" + name + "\" holds a nested " +
                                  std::string(value.type_name()));
    }
    if (!out.empty()) out += '&';
    out += text::percentEncode(name, {}, text::Spaces::plus);
    out += '=';
    // Non-string values as Python's str() prints them: 5, True, 1.5, 1e+16.
    out += text::percentEncode(text::str(value), {}, text::Spaces::plus);
  };
  for (const auto& [name, value] : params) {
    if (value.is_array()) {
      for (const auto& element : value) add(name, element);
    } else {
      add(name, value);
    }
  }
  return out;
}

}  // namespace quonserver::service
