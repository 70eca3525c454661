// SPDX-License-Identifier: Apache-2.0
// SIGHUP for a daemon: not a stop but "reopen your log files", as logrotate's postrotate asks;
// it reaches the reactor loop as the stop signals do.
#pragma once

#include <functional>

#include "quonserver/reactor/reactor.h"

namespace quonserver {

// Ignores SIGHUP when it has its default action (which would end the process), so that one
// arriving before installHangUpSignal neither kills the relay nor cuts anything short. A
// disposition someone else chose is left as it is.
void ignoreHangUpUntilRouted();

// Routes SIGHUP to `onHangUp` on the reactor thread, each time one arrives. Throws
// boost::system::system_error when the signal cannot be registered.
void installHangUpSignal(Reactor& reactor, std::function<void()> onHangUp);

}  // namespace quonserver
