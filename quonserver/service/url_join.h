// SPDX-License-Identifier: Apache-2.0
// Resolution of a service path or document link against the token endpoint's URL, with the
// results the original client produced, except that "." and ".." segments are removed from
// http(s) paths as the request is sent.
#pragma once

#include <string>
#include <string_view>

namespace quonserver::service {

// Throws InvalidUrlError for an unbalanced '[' or ']' in a host.
std::string urlJoin(std::string_view base, std::string_view url);

// RFC 3986 remove_dot_segments.
std::string removeDotSegments(std::string_view path);

}  // namespace quonserver::service
