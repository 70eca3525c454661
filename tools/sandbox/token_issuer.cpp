// SPDX-License-Identifier: Apache-2.0
// Token issue and check; expired tokens are forgotten at the next issue.
#include "tools/sandbox/token_issuer.h"

#include <fmt/format.h>

#include <cmath>

namespace quonserver::sandbox {

std::string TokenIssuer::issue(TimePoint now, double lifetimeSeconds) {
  std::lock_guard lock(mutex_);
  // Tokens whose expiry is at or before `now` are forgotten only here, so issued() can still list
  // tokens that expired after the last issue.
  std::erase_if(expiry_, [&](const auto& entry) { return entry.second <= now; });
  // Two 64-bit draws, each printed as 16 zero-padded hex digits, give a 32-character token. A
  // repeat would overwrite the earlier token's expiry.
  std::string token = fmt::format("{:016x}{:016x}", random_(), random_());
  auto lifetime = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(std::isfinite(lifetimeSeconds) ? lifetimeSeconds : 0));
  expiry_[token] = now + lifetime;
  return token;
}

bool TokenIssuer::valid(const std::string& token, TimePoint now) const {
  std::lock_guard lock(mutex_);
  auto it = expiry_.find(token);
  // The comparison is strict: at exactly the expiry instant a token is no longer valid.
  return it != expiry_.end() && now < it->second;
}

std::vector<std::string> TokenIssuer::issued() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> tokens;
  for (const auto& entry : expiry_) tokens.push_back(entry.first);
  return tokens;
}

}  // namespace quonserver::sandbox
