# SPDX-License-Identifier: Apache-2.0
"""main() reads sys.argv as the executable reads its command line: same texts, same statuses."""
import os
import shutil
import subprocess
import tempfile
import unittest

from relay_fixture import LAUNCHER, NATIVE, PYTHON, child_env


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quon-cli-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # Named like the executable, so that both show the same program name.
        self.launcher = os.path.join(self.root, "bin", "quonserver")
        os.makedirs(os.path.dirname(self.launcher))
        with open(self.launcher, "w") as f:
            f.write(LAUNCHER)
        with open(os.path.join(self.root, "bad.json"), "w") as f:
            f.write('{"logging": ')

    def run_both(self, args):
        native = subprocess.run([NATIVE, *args], cwd=self.root, env=dict(os.environ, COLUMNS="80"),
                                capture_output=True, text=True, timeout=30)
        python = subprocess.run([PYTHON, self.launcher, *args], cwd=self.root,
                                env=child_env(COLUMNS="80"),
                                capture_output=True, text=True, timeout=30)
        return native, python

    def test_same_texts_and_statuses_as_the_executable(self):
        cases = [
            (["-h"], 0),
            (["--help"], 0),
            (["--bogus"], 2),
            (["--config"], 2),
            (["extra"], 2),
            (["--config", "missing.json"], 1),
            (["--config", "bad.json"], 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                native, python = self.run_both(args)
                self.assertEqual(native.returncode, status, native.stderr)
                self.assertEqual(python.returncode, status, python.stderr)
                self.assertEqual(python.stdout, native.stdout)
                self.assertEqual(python.stderr, native.stderr)
                self.assertNotIn("Traceback", python.stderr)
                self.assertTrue(native.stdout or native.stderr, "nothing written")


if __name__ == "__main__":
    unittest.main()
