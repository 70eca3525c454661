# A sender for the relay's Python host: each document becomes a file in the folder given as "port".
import os
import time


class QUONSender:
    def __init__(self, port):
        self.folder = port

    def processPdf(self, pdf):
        name = os.path.join(self.folder, "%d.pdf" % time.time_ns())
        with open(name + ".part", "wb") as f:
            f.write(pdf)
        os.rename(name + ".part", name)  # complete files only

    def deactivate(self):
        pass
