// Stopping the relay: every stop, whatever asks for it, runs inside the reactor loop,
// after which the start-up call chain unwinds and the process exits with exitStatus().
#pragma once

namespace quonserver {

// The stop for SIGINT, SIGTERM and SIGABRT: hands reactor.stop to the reactor. Runs on
// the reactor thread (the signals reach it through installStopSignals), never inside
// the signal handler itself.
void abortHandler(int signum);

// Stops the reactor at once, on the calling thread. Throws ReactorNotRunning when the
// reactor is not running.
void stop();

// Thread-safe stop of the whole relay from anywhere (e.g. the worker on a fatal error):
// records the exit status (the first non-zero one wins) and hands the stop to the
// reactor. Before run() the stop waits and takes effect as soon as the reactor starts.
void requestStop(int exitStatus);

// The status the process should exit with: 0 unless requestStop recorded another.
int exitStatus();

// Routes SIGINT, then SIGTERM, then SIGABRT to abortHandler on the reactor thread. A
// registration that fails ends the routine silently; the ones made before stay.
void installStopSignals();

}  // namespace quonserver
