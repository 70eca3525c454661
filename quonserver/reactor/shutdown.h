// SPDX-License-Identifier: Apache-2.0
// Stopping the reactor: every stop, whatever asks for it, runs inside the reactor loop, after
// which the start-up call chain unwinds.
#pragma once

#include <functional>

#include "quonserver/reactor/reactor.h"

namespace quonserver {

// The stop for SIGINT, SIGTERM and SIGABRT: hands reactor.stop to the reactor. Runs on the
// reactor thread (the signals reach it through installStopSignals), never inside the signal
// handler itself.
void abortHandler(Reactor& reactor, int signum);

// Stops the reactor at once, on the calling thread. Throws ReactorNotRunning when the reactor
// is not running.
void stop(Reactor& reactor);

// Thread-safe: hands a stop to the reactor, which takes effect as soon as it runs (at once
// when it already does); does nothing when the reactor has already stopped by then.
void stopSoon(Reactor& reactor);

// Routes SIGINT, then SIGTERM, then SIGABRT to `onSignal` (empty: abortHandler) on the reactor
// thread, each time one arrives. A registration that fails ends the routine silently; the ones
// made before stay.
void installStopSignals(Reactor& reactor, std::function<void(int signum)> onSignal = {});

}  // namespace quonserver
