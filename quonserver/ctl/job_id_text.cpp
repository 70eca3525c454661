// SPDX-License-Identifier: Apache-2.0
// Between the id an operator types or reads and the JSON text the journal keeps.
#include "quonserver/ctl/job_id_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace quonserver::ctl {

namespace {

using nlohmann::json;

// As the worker writes an id into the journal.
std::string storedText(const json& value) {
  // Compact text with no ASCII escaping; invalid UTF-8 is replaced rather than thrown on, so any
  // typed bytes still give a text to compare with the journal's.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool numberLike(std::string_view text) {
  // A lone "-" is left empty after the prefix and so is not number-like. "007" counts, though it
  // is not valid JSON.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<json> parsed(std::string_view text) {
  // With exceptions off, a malformed text gives a discarded value, which becomes nullopt here.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool readsAsJsonString(std::string_view text) {
  // The quote test runs before parsing, so only a text shaped like one quoted literal can match. A
  // number or an object never does.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  auto value = parsed(text);
  return value && value->is_string();
}

}  // namespace

std::vector<std::string> storedJobIdCandidates(std::string_view typed) {
  // The typed text taken as a plain string, e.g. job-4 becomes "\"job-4\"". Every branch except
  // the quoted one offers it.
  const std::string asString = storedText(json(std::string(typed)));
  // Re-dumping the parsed literal makes the candidate the journal's exact spelling of that string,
  // whatever escapes were typed.
  if (readsAsJsonString(typed)) return {storedText(*parsed(typed))};
  // "7" gives {"7", "\"7\""}: the number is tried before the string of those digits.
  if (numberLike(typed)) return {std::string(typed), asString};
  std::vector<std::string> candidates{asString};
  // "1.5" gives {"\"1.5\"", "1.5"} and "true" gives {"\"true\"", "true"}. Arrays and objects are
  // never offered as candidates.
  if (auto value = parsed(typed); value && !value->is_string() && !value->is_structured())
    candidates.push_back(storedText(*value));
  return candidates;
}

std::string shownJobId(std::string_view stored) {
  auto value = parsed(stored);
  // Stored text that does not parse is shown as it stands.
  if (!value) return std::string(stored);
  if (!value->is_string()) return std::string(stored);
  const std::string& text = value->get_ref<const std::string&>();
  // Text that storedJobIdCandidates would read as something else is shown quoted. For example, the
  // string 7 is shown as "\"7\"", so typing it back finds the string and not the number.
  const bool plain = !text.empty() && !numberLike(text) && !readsAsJsonString(text) &&
                     std::none_of(text.begin(), text.end(), [](char c) {
                       // The cast keeps bytes of UTF-8 above 0x7f allowed; only space, control
                       // bytes and DEL force quoting.
                       return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
                     });
  return plain ? text : std::string(stored);
}

}  // namespace quonserver::ctl
