# SPDX-License-Identifier: Apache-2.0
"""Running the quonserver Python module in a child interpreter against a sandbox back-end.

Paths come from the environment that ctest sets: QUON_PYTHON_MODULE_DIR (the built module),
QUON_SANDBOX (the back-end), QUON_NATIVE (the executable), QUON_EXAMPLES (sample documents), and
under the sanitizers QUON_INTERPRETER_PRELOAD (what a child interpreter must load first).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SENDER_DIR = os.path.join(HERE, "sender")
MODULE_DIR = os.environ["QUON_PYTHON_MODULE_DIR"]
SANDBOX = os.environ["QUON_SANDBOX"]
NATIVE = os.environ["QUON_NATIVE"]
EXAMPLES = os.environ["QUON_EXAMPLES"]
PYTHON = sys.executable

LAUNCHER = "import quonserver\nquonserver.main()\n"
# The launcher an operator runs, as shipped.
LAUNCHER_FILE = os.path.join(EXAMPLES, "python", "quonserver-launcher.py")
LOG_FORMAT = "%(levelname)s|%(threadName)s|%(name)s|%(funcName)s|%(message)s"


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def child_env(sender_dir=SENDER_DIR, **extra):
    """For a child interpreter that loads the module; the native programs take os.environ."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (MODULE_DIR, sender_dir) if p)
    if "QUON_INTERPRETER_PRELOAD" in env:
        env["LD_PRELOAD"] = env["QUON_INTERPRETER_PRELOAD"]
    env.update(extra)
    return env


def run_python(code, args=(), cwd=None, env=None, timeout=30):
    return subprocess.run([PYTHON, "-c", code, *args], cwd=cwd, env=env or child_env(),
                          capture_output=True, text=True, errors="backslashreplace",
                          timeout=timeout)


class SandboxRelay:
    """A sandbox on loopback and a relay folder with conf/ for it; the relay runs in a child."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quon-py-")
        self.state = os.path.join(self.root, "sandbox")
        self.relay_dir = os.path.join(self.root, "relay")
        self.spool = os.path.join(self.root, "spool")
        os.makedirs(os.path.join(self.relay_dir, "conf"))
        os.makedirs(self.spool)
        self.sandbox = subprocess.Popen(
            [SANDBOX, "--state-dir", self.state, "serve", "--write-ca",
             os.path.join(self.relay_dir, "conf", "cacert.pem")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.state, "endpoints.json")),
                 what="the sandbox")
        self.config_file = os.path.join(self.relay_dir, "conf", "quonserver.json")
        self.sandbox_cli("write-config", "--out", self.config_file, "--spool", self.spool)
        with open(self.config_file) as f:
            self.config = json.load(f)
        self.config["logging"]["formatters"]["plain"]["format"] = LOG_FORMAT
        self.write_config()
        self.relay = None
        self.out_path = os.path.join(self.root, "relay.out")
        self.err_path = os.path.join(self.root, "relay.err")

    def write_config(self):
        with open(self.config_file, "w") as f:
            json.dump(self.config, f)

    def sandbox_cli(self, *args):
        return subprocess.run([SANDBOX, "--state-dir", self.state, *args], check=True,
                              capture_output=True, text=True).stdout

    def start_relay(self, launcher=LAUNCHER, script=None, **env):
        program = [script] if script else ["-c", launcher]
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.relay = subprocess.Popen(
                [PYTHON, *program, "--config", "conf/quonserver.json"],
                cwd=self.relay_dir, env=child_env(**env), stdout=out, stderr=err)

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_subscribed(self):
        # The subscription follows the authentication on the same turn of the session.
        wait_for(lambda: "|Authenticated" in self.out() or self.relay.poll() is not None,
                 what="the push session")
        self.assert_running()
        time.sleep(0.2)

    def assert_running(self):
        if self.relay.poll() is not None:
            raise AssertionError("relay ended with %s\n%s\n%s" % (self.relay.returncode,
                                                                   self.out(), self.err()))

    def submit(self, path):
        return self.sandbox_cli("submit", path).split("\t")[0].strip()

    def jobs(self):
        return {job["id"]: job for job in json.loads(self.sandbox_cli("jobs"))}

    def history(self, job_id):
        return [h["status"] for h in self.jobs()[job_id]["history"]]

    def wait_done(self, job_id):
        wait_for(lambda: not self.jobs()[job_id]["pending"] or self.relay.poll() is not None,
                 what="job " + job_id)
        self.assert_running()

    def stop_relay(self, sig=signal.SIGTERM, timeout=10):
        self.relay.send_signal(sig)
        started = time.monotonic()
        status = self.relay.wait(timeout=timeout)
        return status, time.monotonic() - started

    def close(self):
        for process in (self.relay, self.sandbox):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class SandboxTestCase(unittest.TestCase):
    def setUp(self):
        self.env = SandboxRelay()
        self.addCleanup(self.env.close)

    def assertNoSanitizerReport(self, text):
        for word in ("Traceback", "ThreadSanitizer", "AddressSanitizer", "runtime error:"):
            self.assertNotIn(word, text)
