// SPDX-License-Identifier: Apache-2.0
// The User-Agent, from the version the build names.
#include "quonserver/net/user_agent.h"

#ifndef QUON_VERSION
#error QUON_VERSION must name the project version
#endif

namespace quonserver::net {

const char kUserAgent[] = "quonserver/" QUON_VERSION;

}  // namespace quonserver::net
