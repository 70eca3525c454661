# SPDX-License-Identifier: Apache-2.0
# A sender for the relay's Python host: each document becomes a file in the folder given as
# "port", which it creates when missing. It lies in a folder of its own: the folder of the
# script Python runs comes first on sys.path, so a quonpush2.py beside the launcher would
# shadow the site's own sender on PYTHONPATH.
import os
import time


class QUONSender:
    def __init__(self, port):
        self.folder = port
        os.makedirs(self.folder, 0o755, exist_ok=True)  # narrowed by the umask

    def processPdf(self, pdf):
        name = os.path.join(self.folder, "%d.pdf" % time.time_ns())
        with open(name + ".part", "wb") as f:
            f.write(pdf)
        os.rename(name + ".part", name)  # complete files only

    def deactivate(self):
        pass
