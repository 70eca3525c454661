# SPDX-License-Identifier: Apache-2.0
"""The launcher and the example sender as shipped, run where they lie: the launcher takes the
sender on PYTHONPATH, and the example sender creates its spool folder."""
import os
import shutil
import subprocess
import tempfile
import unittest

from relay_fixture import EXAMPLES, LAUNCHER_FILE, PYTHON, SandboxTestCase, child_env, wait_for

EXAMPLE_SENDER_DIR = os.path.join(EXAMPLES, "python", "sender")


class LauncherTest(unittest.TestCase):
    def test_the_launcher_takes_the_sender_on_pythonpath(self):
        # A site's own sender, which says so when imported; --help ends the run after the import.
        site = tempfile.mkdtemp(prefix="quon-site-sender-")
        self.addCleanup(shutil.rmtree, site, True)
        with open(os.path.join(site, "quonpush2.py"), "w") as f:
            f.write("print('site sender imported')\nclass QUONSender:\n    pass\n")
        result = subprocess.run([PYTHON, LAUNCHER_FILE, "--help"], cwd=site,
                                env=child_env(sender_dir=site), capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("site sender imported\n"), result.stdout)


class ExampleSenderTest(SandboxTestCase):
    def test_the_example_sender_creates_its_folder_and_delivers(self):
        env = self.env
        folder = os.path.join(env.root, "new-spool")
        env.config["port"] = folder
        env.write_config()
        env.start_relay(script=LAUNCHER_FILE, sender_dir=EXAMPLE_SENDER_DIR)
        env.wait_subscribed()
        document = os.path.join(EXAMPLES, "hello.pdf")
        job = env.submit(document)
        env.wait_done(job)
        self.assertEqual(env.history(job), ["Downloading QUON", "Sending QUON", "Done QUON"])
        files = wait_for(lambda: os.listdir(folder), what="the spool file")
        self.assertEqual(len(files), 1, files)
        self.assertRegex(files[0], r"^\d+\.pdf$")
        with open(document, "rb") as sent, open(os.path.join(folder, files[0]), "rb") as got:
            self.assertEqual(got.read(), sent.read())
        status, _ = env.stop_relay()
        self.assertEqual(status, 0, env.err())


if __name__ == "__main__":
    unittest.main()
