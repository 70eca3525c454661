"""A test sender: writes each document into the spool folder given as "port".

Documents that carry a marker make it misbehave: b"RAISE" raises, b"SLEEP" sleeps long.
QUON_TEST_SENDER_INIT_FAILS=1 makes the constructor raise.
"""
import os
import time


class DeviceError(Exception):
    pass


class QUONSender:
    def __init__(self, port):
        if os.environ.get("QUON_TEST_SENDER_INIT_FAILS"):
            raise DeviceError("no device at %r" % (port,))
        if not isinstance(port, str):
            raise TypeError("port must be a folder, not %r" % (port,))
        self.spool = port
        self.count = 0

    def processPdf(self, pdf):
        if not isinstance(pdf, bytes):
            raise TypeError("expected bytes, got %s" % type(pdf).__name__)
        if b"RAISE" in pdf:
            raise ValueError("paper jam")
        if b"SLEEP" in pdf:
            open(os.path.join(self.spool, "sleeping"), "w").close()
            time.sleep(60)
        self.count += 1
        name = os.path.join(self.spool, "%04d.pdf" % self.count)
        with open(name + ".part", "wb") as f:
            f.write(pdf)
        os.rename(name + ".part", name)

    def deactivate(self):
        with open(os.path.join(self.spool, "deactivated"), "a") as f:
            f.write("x")
