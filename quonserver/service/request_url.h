// SPDX-License-Identifier: Apache-2.0
// The URL that goes on the wire for a resolved URL and its parameters.
#pragma once

#include <string>
#include <string_view>

#include "quonserver/service/requester.h"

namespace quonserver::service {

// Checks for an http(s) scheme and a host (InvalidUrlError otherwise), lower-cases both,
// appends the encoded params to any query with '&', drops the fragment (never sent) and
// percent-encodes what may not appear raw, as the original client's HTTP library did.
std::string prepareUrl(std::string_view url, const Params& params);

// Characters that may not appear raw are %XX-encoded, escapes of unreserved characters are
// decoded, other escapes kept; a '%' that starts no valid escape becomes %25.
std::string requoteUri(std::string_view uri);

}  // namespace quonserver::service
