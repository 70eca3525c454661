// SPDX-License-Identifier: Apache-2.0
// What the relay calls itself on every outgoing request: "quonserver/<version>".
#pragma once

namespace quonserver::net {

extern const char kUserAgent[];

}  // namespace quonserver::net
