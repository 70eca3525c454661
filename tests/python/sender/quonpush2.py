# SPDX-License-Identifier: Apache-2.0
"""A test sender: writes each document into the spool folder given as "port".

Documents that carry a marker make it misbehave: each marker of FAULTS raises what it names,
b"SLEEP" sleeps long, b"POLL" reads quonserver.retryDelay in a loop for ever, b"STOP" calls
quonserver.stop() and then polls the same way. QUON_TEST_SENDER_INIT_FAILS makes the
constructor raise ("exit": SystemExit, anything else: DeviceError);
QUON_TEST_SENDER_DEACTIVATE_FAILS=1 makes deactivate() raise SystemExit.
"""
import os
import time


class DeviceError(Exception):
    pass


class Unprintable(Exception):
    """An exception whose text cannot be made: str() raises a BaseException."""

    def __str__(self):
        raise SystemExit("no text for you")


FAULTS = {
    b"RAISE": lambda: ValueError("paper jam"),
    b"SURROGATE": lambda: ValueError("bad \udcff byte"),
    b"SYSTEMEXIT": lambda: SystemExit(3),
    b"INTERRUPT": lambda: KeyboardInterrupt(),
    b"GENERATOREXIT": lambda: GeneratorExit(),
    b"UNPRINTABLE": lambda: Unprintable(),
}


class QUONSender:
    def __init__(self, port):
        fails = os.environ.get("QUON_TEST_SENDER_INIT_FAILS")
        if fails == "exit":
            raise SystemExit("no device \udcff here")
        if fails:
            raise DeviceError("no device at %r" % (port,))
        if not isinstance(port, str):
            raise TypeError("port must be a folder, not %r" % (port,))
        self.spool = port
        self.count = 0

    def processPdf(self, pdf):
        if not isinstance(pdf, bytes):
            raise TypeError("expected bytes, got %s" % type(pdf).__name__)
        for marker, fault in FAULTS.items():
            if marker in pdf:
                raise fault()
        if b"SLEEP" in pdf:
            self._touch("sleeping")
            time.sleep(60)
        if b"STOP" in pdf:
            import quonserver
            self._touch("stopping")
            quonserver.stop()
            self._poll()
        if b"POLL" in pdf:
            self._poll()
        self.count += 1
        name = os.path.join(self.spool, "%04d.pdf" % self.count)
        with open(name + ".part", "wb") as f:
            f.write(pdf)
        os.rename(name + ".part", name)

    def deactivate(self):
        if os.environ.get("QUON_TEST_SENDER_DEACTIVATE_FAILS"):
            raise SystemExit("deactivate refused \udcff")
        with open(os.path.join(self.spool, "deactivated"), "a") as f:
            f.write("x")

    def _touch(self, name):
        open(os.path.join(self.spool, name), "w").close()

    def _poll(self):
        import quonserver
        self._touch("polling")
        while True:
            quonserver.retryDelay
