// SPDX-License-Identifier: Apache-2.0
// What /healthz says of the held-back jobs.
#include "quonserver/ops/held_back_jobs.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quonserver::ops {

namespace {

bool shellSafe(const std::string& text) {
  // Empty text fails here, so it is quoted and comes out as ''.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/@%+=,").find(c) != std::string_view::npos;
  });
}

std::string shellQuoted(const std::string& text) {
  if (shellSafe(text)) return text;
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string releaseArgument(const std::string& jobIdJson) {
  // Parsing without exceptions gives a discarded value for text that is not JSON; that is no
  // string, so the text itself is quoted as it stands.
  auto id = nlohmann::json::parse(jobIdJson, nullptr, false);
  // The JSON string "job-4" becomes job-4; the number 17 stays 17.
  if (id.is_string()) return shellQuoted(id.get<std::string>());
  return shellQuoted(jobIdJson);
}

void HeldBackJobs::set(std::vector<std::string> jobIds) {
  std::lock_guard lock(mutex_);
  jobIds_ = std::move(jobIds);
}

std::vector<std::string> HeldBackJobs::get() const {
  std::lock_guard lock(mutex_);
  return jobIds_;
}

std::string HeldBackJobs::describe() const {
  const auto ids = get();
  if (ids.empty()) return "";
  if (ids.size() == 1) {
    const std::string id = releaseArgument(ids[0]);
    return "job " + id + " held back; release it with: quonctl release " + id;
  }
  std::string names;
  std::string commands;
  // With 7 ids, the first 5 are named, each with its own release command, followed by "and 2 more
  // (quonctl jobs)", all after "7 jobs held back:".
  for (std::size_t i = 0; i < ids.size() && i < kHeldBackNamed; ++i) {
    const std::string id = releaseArgument(ids[i]);
    names += (i ? ", " : "") + id;
    commands += (i ? "; " : "") + ("quonctl release " + id);
  }
  if (ids.size() > kHeldBackNamed)
    names += " and " + std::to_string(ids.size() - kHeldBackNamed) + " more (quonctl jobs)";
  return std::to_string(ids.size()) + " jobs held back: " + names +
         "; release them with: " + commands;
}

HealthReport HeldBackJobs::fold(HealthReport relay) const {
  const std::string held = describe();
  if (held.empty()) return relay;
  // Any held-back job makes the answer unhealthy; a healthy relay's reason gives way to the jobs,
  // while an unhealthy relay keeps its own reason first.
  return {false, relay.healthy ? held : relay.reason + "; " + held};
}

}  // namespace quonserver::ops
