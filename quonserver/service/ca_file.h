// SPDX-License-Identifier: Apache-2.0
// The CA file every https request of the service client is verified against: the lines a request
// fails with when it cannot be used, and a look at it without connecting anywhere.
#pragma once

#include <optional>
#include <string>

namespace quonserver::service {

// The file (or folder) is not there.
std::string missingCaMessage(const std::string& caFile);
// It is there, but OpenSSL did not take certificates from it, for `reason`.
std::string unreadableCaMessage(const std::string& caFile, const std::string& reason);

// What a request to an https URL would fail with because of the CA file, loading it as the
// transport does for each new connection; nullopt when it loads.
std::optional<std::string> caFileFault(const std::string& caFile);

}  // namespace quonserver::service
