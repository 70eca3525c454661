// SPDX-License-Identifier: Apache-2.0
// What the service client is given: the service's address and the relay's identity there.
#pragma once

#include <string>
#include <string_view>

namespace quonserver::settings {

// The OAuth client identity used when the file does not set "clientId" / "clientSecret".
inline constexpr std::string_view kDefaultClientId = "5d0c7a3e-2b19-4f6a-9c81-3e7f40a2b6d5";
inline constexpr std::string_view kDefaultClientSecret = "a8e41f07-6c3d-4b92-8e15-0f9d27c6b3a4";

struct ServiceSettings {
  // The base URL: https://, or plain http:// to a loopback host only.
  std::string server;
  std::string refreshToken;
  std::string clientId{kDefaultClientId};
  std::string clientSecret{kDefaultClientSecret};
  // 0 to 1: how much shorter than its 10 s each pause before retrying a refusal may be drawn.
  double retryDelayJitter = 0;

  // The token endpoint: the base URL followed by "/auth", nothing inserted between them.
  std::string authUrl() const { return server + "/auth"; }
};

}  // namespace quonserver::settings
