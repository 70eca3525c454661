# SPDX-License-Identifier: Apache-2.0
"""Importing quonserver: what it binds, what it leaves alone, and how it fails."""
import json
import os
import shutil
import tempfile
import textwrap
import unittest

from relay_fixture import MODULE_DIR, child_env, run_python

PROBE = textwrap.dedent("""
    import json, os, sys, threading
    def fds():
        return sorted(os.listdir("/proc/self/fd"))
    def tasks():
        return len(os.listdir("/proc/self/task"))
    before = [fds(), tasks(), threading.active_count()]
    import quonserver
    after = [fds(), tasks(), threading.active_count()]
    try:
        quonserver.stop()
        stop = "returned"
    except quonserver.ReactorNotRunning as e:
        stop = "ReactorNotRunning" if isinstance(e, RuntimeError) else "not a RuntimeError"
    try:
        quonserver.nothing
        missing = "found"
    except AttributeError as e:
        missing = str(e)
    print(json.dumps({"before": before, "after": after, "config": quonserver.config,
                      "topic": quonserver.topic, "retryDelay": quonserver.retryDelay,
                      "cacertPath": quonserver.cacertPath, "tail": sys.path[-2:],
                      "cwd": os.getcwd(), "sender": quonserver.QUONSender.__module__,
                      "senderFile": sys.modules["quonpush2"].__file__,
                      "stop": stop, "missing": missing}))
""")


class ImportTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quon-import-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_import_binds_state_and_starts_nothing(self):
        # The sender is found only through the entries the import appends: <cwd>/../../src.
        os.makedirs(os.path.join(self.root, "src"))
        cwd = os.path.join(self.root, "opt", "bin")
        os.makedirs(cwd)
        with open(os.path.join(self.root, "src", "quonpush2.py"), "w") as f:
            f.write("class QUONSender:\n    pass\n")
        result = run_python(PROBE, cwd=cwd, env=child_env(sender_dir=""))
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)
        self.assertEqual(seen["before"], seen["after"], "threads or open files changed")
        self.assertIsNone(seen["config"])
        self.assertEqual(seen["topic"], "")
        self.assertEqual(seen["retryDelay"], 10)
        self.assertIsInstance(seen["retryDelay"], int)
        self.assertEqual(seen["cacertPath"], "./conf/cacert.pem")
        self.assertEqual(seen["tail"], [seen["cwd"] + "/../../src",
                                        seen["cwd"] + "/../../standalone"])
        self.assertEqual(seen["sender"], "quonpush2")
        self.assertEqual(os.path.realpath(seen["senderFile"]),
                         os.path.realpath(os.path.join(self.root, "src", "quonpush2.py")))
        self.assertEqual(seen["stop"], "ReactorNotRunning")
        self.assertEqual(seen["missing"], "module 'quonserver' has no attribute 'nothing'")

    def test_import_fails_with_pythons_import_error(self):
        empty = os.path.join(self.root, "empty")
        nameless = os.path.join(self.root, "nameless")
        os.makedirs(empty)
        os.makedirs(nameless)
        with open(os.path.join(nameless, "quonpush2.py"), "w") as f:
            f.write("class OtherSender:\n    pass\n")
        probe = textwrap.dedent("""
            import sys
            try:
                import quonserver
            except ImportError as e:
                print(type(e).__name__, e.name, "|", e, "|", "quonserver" in sys.modules)
        """)
        cases = [
            (empty, "ModuleNotFoundError quonpush2 | No module named 'quonpush2' | False"),
            (nameless, "ImportError quonpush2 | cannot import name 'QUONSender' from 'quonpush2'"),
        ]
        for sender_dir, expected in cases:
            with self.subTest(sender_dir=sender_dir):
                result = run_python(probe, cwd=self.root, env=child_env(sender_dir=sender_dir))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(expected), result.stdout)


if __name__ == "__main__":
    unittest.main()
