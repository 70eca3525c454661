# SPDX-License-Identifier: Apache-2.0
"""A start-up that fails raises from start() the exception a Python host expects, and main()
still reports it in one line with SystemExit(1) (command-line errors: usage, SystemExit(2))."""
import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
import unittest

from relay_fixture import PYTHON, SandboxTestCase, child_env, run_python, wait_for

START_PROBE = textwrap.dedent("""
    import fcntl, json, os, sys
    import quonserver

    class Parms:
        pass

    parms = Parms()
    parms.config = json.loads(sys.argv[1])
    if parms.config == "bytes:":
        parms.config = os.fsencode(sys.argv[3])
    if sys.argv[2]:
        held = open(sys.argv[2], "w")
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        quonserver.start(parms)
        seen = {"type": None}
    except BaseException as e:
        seen = {"type": type(e).__name__, "bases": [c.__name__ for c in type(e).__mro__],
                "args": [repr(a) for a in e.args], "str": str(e),
                "errno": getattr(e, "errno", None), "filename": getattr(e, "filename", None),
                "notes": getattr(e, "__notes__", []),
                "cause": type(e.__cause__).__name__ if e.__cause__ else None}
    print(json.dumps(seen))
""")

MAIN_PROBE = textwrap.dedent("""
    import sys
    import quonserver
    sys.argv[0] = "quonserver"
    try:
        quonserver.main()
        print("returned")
    except SystemExit as e:
        print("SystemExit", repr(e.code))
""")


AGAIN_PROBE = textwrap.dedent("""
    import json, sys
    import quonserver

    class Parms:
        pass

    seen = []
    for config in json.loads(sys.argv[1]):
        parms = Parms()
        parms.config = config
        try:
            quonserver.start(parms)
            seen.append(None)
        except Exception as e:
            seen.append([type(e).__name__, str(e)])
    print(json.dumps(seen))
""")

# start() in a loop that a Ctrl-C must leave; what start() raised is printed.
INTERRUPT_PROBE = textwrap.dedent("""
    import sys
    import quonserver

    class Parms:
        config = "conf/quonserver.json"

    try:
        quonserver.start(Parms())
        print("returned", flush=True)
    except BaseException as e:
        print("raised", type(e).__name__, flush=True)
""")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartErrorsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quon-start-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.journal = os.path.join(self.root, "state", "journal.sqlite")
        self.good = {
            "logging": {"version": 1},
            "server": "https://127.0.0.1:%d" % closed_port(),
            "refreshToken": "secret",
            "retryDelayStart": 1,
            "retryDelayFactor": 2,
            "retryDelayMax": 30,
            "port": "spool",
            "journal": self.journal,
        }
        os.makedirs(os.path.join(self.root, "a-folder.json"))
        self.write("bad.json", '{"logging": ')
        self.write("empty.json", "")
        self.write("good.json", self.good)
        self.write("no-logging.json", {k: v for k, v in self.good.items() if k != "logging"})
        self.write("bad-start.json", dict(self.good, retryDelayStart=0))
        self.write("bad-handler.json", dict(self.good, logging={
            "version": 1, "handlers": {"h": {"class": "no.such.Handler"}}}))

    def write(self, name, content):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def start(self, config, locked=False, raw_path=""):
        lock = self.journal + ".lock" if locked else ""
        if locked:
            os.makedirs(os.path.dirname(self.journal), exist_ok=True)
        result = run_python(START_PROBE, args=[json.dumps(config), lock, raw_path],
                            cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        return json.loads(result.stdout)

    def test_each_failure_raises_its_python_type(self):
        cases = [
            # (what, config, locked, type, base, errno)
            ("missing file", "missing.json", False, "FileNotFoundError", "OSError",
             errno.ENOENT),
            ("a folder", "a-folder.json", False, "IsADirectoryError", "OSError", errno.EISDIR),
            ("invalid JSON", "bad.json", False, "ValueError", "ValueError", None),
            ("empty file", "empty.json", False, "ValueError", "ValueError", None),
            ("missing key", "no-logging.json", False, "KeyError", "LookupError", None),
            ("bad value", "bad-start.json", False, "ValueError", "ValueError", None),
            ("logging section", "bad-handler.json", False, "ValueError", "ValueError", None),
            ("journal in use", "good.json", True, "OSError", "OSError", None),
            ("service unreachable", "good.json", False, "ConnectionError", "OSError", None),
            ("path of the wrong type", 42, False, "TypeError", "TypeError", None),
        ]
        for what, config, locked, kind, base, error_number in cases:
            with self.subTest(what):
                seen = self.start(config, locked)
                self.assertEqual(seen["type"], kind, seen)
                self.assertIn(base, seen["bases"])
                self.assertNotIn("SystemExit", seen["bases"])
                self.assertEqual(seen["errno"], error_number, seen)
                if error_number is not None:
                    self.assertEqual(seen["filename"], config)

    def test_messages_name_what_is_at_fault(self):
        self.assertIn("bad.json: invalid JSON", self.start("bad.json")["str"])
        missing = self.start("no-logging.json")
        self.assertEqual(missing["args"], ["'logging'"])
        self.assertEqual(missing["notes"], ['no-logging.json: missing key "logging"'])
        self.assertIn('"retryDelayStart" must be a number of seconds from 0.1 to 86400',
                      self.start("bad-start.json")["str"])
        # Python's own dictConfig exception, with its cause.
        handler = self.start("bad-handler.json")
        self.assertEqual(handler["str"], "Unable to configure handler 'h'")
        self.assertIsNotNone(handler["cause"])
        self.assertIn("in use by another relay", self.start("good.json", locked=True)["str"])
        self.assertIn(self.good["server"] + "/auth", self.start("good.json")["str"])

    def test_a_path_that_is_not_utf8_is_used_as_given(self):
        seen = self.start("bytes:", raw_path=b"missing-\xff.json")
        self.assertEqual(seen["type"], "FileNotFoundError", seen)
        self.assertEqual(seen["filename"], "missing-\udcff.json")

    def test_main_still_ends_with_one_line_and_system_exit(self):
        cases = [
            (["--config", "missing.json"], 1,
             "quonserver: missing.json: cannot open configuration file: No such file or directory"),
            (["--config", "bad-handler.json"], 1,
             "quonserver: ValueError: Unable to configure handler 'h'"),
            ([b"--config", b"missing-\xff.json"], 1,
             "quonserver: missing-\\xff.json: cannot open configuration file"),
            # The usage line first, then the error naming the argument.
            ([b"--bogus-\xff"], 2, "usage: quonserver [-h] [--config CONFIG]\n"
             "quonserver: error: unrecognized arguments: --bogus-\\udcff"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                result = run_python(MAIN_PROBE, args=args, cwd=self.root)
                self.assertEqual(result.stdout, "SystemExit %d\n" % code, result.stderr)
                self.assertEqual(result.stderr.count("\n"), text.count("\n") + 1, result.stderr)
                self.assertTrue(result.stderr.startswith(text), result.stderr)

    def test_a_start_that_failed_before_the_relay_ran_can_be_called_again(self):
        # A missing file, a bad key, then twice a service that is not there: each call fails
        # for its own reason, the third having taken and given back the journal's lock.
        result = run_python(AGAIN_PROBE, cwd=self.root, args=[json.dumps(
            ["missing.json", "bad-start.json", "good.json", "good.json"])])
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)
        self.assertEqual([s[0] for s in seen],
                         ["FileNotFoundError", "ValueError", "ConnectionError", "ConnectionError"],
                         seen)
        self.assertIn(self.good["server"] + "/auth", seen[3][1])


class StartUpInterruptTest(SandboxTestCase):
    """Ctrl-C while start-up retries a token endpoint that refuses ends start-up, as the
    executable ends: KeyboardInterrupt, no "Exception ignored", no further attempts."""

    def start_refused(self, program):
        self.env.sandbox_cli("faults", "tokenStatus=503")
        with open(self.env.out_path, "w") as out, open(self.env.err_path, "w") as err:
            self.env.relay = subprocess.Popen(
                [PYTHON, "-c", program, "--config", "conf/quonserver.json"],
                cwd=self.env.relay_dir, env=child_env(), stdout=out, stderr=err)
        # Refused at least once: start-up now pauses before its next try.
        wait_for(lambda: "/auth: 503" in self.env.out() or self.env.relay.poll() is not None,
                 what="a refused token request")
        self.env.assert_running()
        time.sleep(0.3)
        self.env.relay.send_signal(signal.SIGINT)
        return self.env.relay.wait(timeout=10)

    def test_main_ends_as_the_executable_does(self):
        status = self.start_refused("import quonserver\nquonserver.main()\n")
        self.assertEqual(status, -signal.SIGINT, self.env.err())
        self.assertIn("KeyboardInterrupt", self.env.err())
        self.assertNotIn("Exception ignored", self.env.err())

    def test_start_raises_keyboard_interrupt_to_its_caller(self):
        status = self.start_refused(INTERRUPT_PROBE)
        self.assertEqual(status, 0, self.env.err())
        self.assertTrue(self.env.out().endswith("raised KeyboardInterrupt\n"), self.env.out())
        self.assertNotIn("Exception ignored", self.env.err())


if __name__ == "__main__":
    unittest.main()
