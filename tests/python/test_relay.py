# SPDX-License-Identifier: Apache-2.0
"""The relay under a Python launcher, end to end against the sandbox back-end: documents reach
the Python sender, its failures are the worker's usual records, signals end the run cleanly,
and every relay record goes through Python's logging."""
import glob
import json
import os
import re
import signal
import textwrap
import time
import unittest

from relay_fixture import EXAMPLES, SandboxRelay, SandboxTestCase, wait_for

DONE = ["Downloading QUON", "Sending QUON", "Done QUON"]


def marked_document(root, marker):
    path = os.path.join(root, marker.lower() + ".pdf")
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n% " + marker.encode() + b"\n%%EOF\n")
    return path


class JobPathTest(SandboxTestCase):
    def test_documents_reach_the_python_sender_byte_for_byte(self):
        env = self.env
        env.start_relay()
        env.wait_subscribed()
        documents = sorted(glob.glob(os.path.join(EXAMPLES, "*.pdf")))
        self.assertGreaterEqual(len(documents), 2)
        ids = []
        for document in documents:
            ids.append(env.submit(document))
            env.wait_done(ids[-1])
        for i, document in enumerate(documents, start=1):
            with open(document, "rb") as sent, open(os.path.join(env.spool, "%04d.pdf" % i),
                                                    "rb") as received:
                self.assertEqual(received.read(), sent.read(), document)
        for job_id in ids:
            self.assertEqual(env.history(job_id), DONE)
        # An empty list after each job: the sender is told to deactivate.
        wait_for(lambda: os.path.exists(os.path.join(env.spool, "deactivated")),
                 what="deactivate()")
        status, _ = env.stop_relay()
        self.assertEqual(status, 0, env.err())
        out = env.out()
        self.assertIn("DEBUG|MainThread|root|start|Started\n", out)
        self.assertRegex(out, r"INFO\|MainThread\|root\|\w+\|Authenticated\n")
        self.assertRegex(out, r"DEBUG\|Thread-1\|root\|\w+\|https://127\.0\.0\.1:\d+/updjob: 200\n")
        self.assertNoSanitizerReport(env.err())

    def test_whatever_the_sender_raises_costs_that_job_only(self):
        env = self.env
        env.start_relay()
        env.wait_subscribed()
        # The sender's marker and the end of the worker's ERROR record.
        cases = [
            ("RAISE", "ValueError: paper jam"),
            ("SURROGATE", "ValueError: bad \\udcff byte"),
            ("SYSTEMEXIT", "SystemExit: 3"),
            ("INTERRUPT", "KeyboardInterrupt"),
            ("GENERATOREXIT", "GeneratorExit"),
            ("UNPRINTABLE", "quonpush2.Unprintable: <exception str() failed>"),
        ]
        failing = [env.submit(marked_document(env.root, marker)) for marker, _ in cases]
        following = env.submit(os.path.join(EXAMPLES, "hello.pdf"))
        env.wait_done(following)
        self.assertEqual(env.history(following), DONE)
        out = env.out()
        for job, (marker, message) in zip(failing, cases):
            with self.subTest(marker):
                self.assertIn("Sending QUON", env.history(job))
                self.assertNotIn("Done QUON", env.history(job))
                self.assertRegex(out, r"ERROR\|Thread-1\|root\|\w+\|" + re.escape(
                    'Sender failed on job "%s": %s\n' % (job, message)))
        status, _ = env.stop_relay()
        self.assertEqual(status, 0)
        self.assertNoSanitizerReport(env.err())

    def test_deactivate_that_raises_is_a_record_and_the_worker_goes_on(self):
        env = self.env
        env.start_relay(QUON_TEST_SENDER_DEACTIVATE_FAILS="1")
        env.wait_subscribed()
        env.wait_done(env.submit(os.path.join(EXAMPLES, "hello.pdf")))
        wait_for(lambda: "Sender failed to deactivate: SystemExit: deactivate refused \\udcff\n"
                 in env.out(), what="the deactivate() record")
        again = env.submit(os.path.join(EXAMPLES, "hello.pdf"))
        env.wait_done(again)
        self.assertEqual(env.history(again), DONE)
        status, _ = env.stop_relay()
        self.assertEqual(status, 0)
        self.assertNoSanitizerReport(env.err())


class HangUpTest(SandboxTestCase):
    def test_sighup_neither_stops_nor_kills_the_host(self):
        # Under the host the records go through Python's logging: no file of the relay's own
        # to reopen, but the signal is taken, said, and the relay goes on delivering.
        env = self.env
        env.start_relay()
        env.wait_subscribed()
        env.relay.send_signal(signal.SIGHUP)
        wait_for(lambda: "INFO|MainThread|root|" in env.out() and
                 "|SIGHUP: log files reopened (0)\n" in env.out() or env.relay.poll() is not None,
                 what="the SIGHUP record")
        env.assert_running()
        job = env.submit(sorted(glob.glob(os.path.join(EXAMPLES, "*.pdf")))[0])
        env.wait_done(job)
        status, _ = env.stop_relay()
        self.assertEqual(status, 0, env.err())


class SenderConstructorTest(unittest.TestCase):
    def test_sender_that_cannot_be_constructed_stops_the_run_with_status_1(self):
        cases = [
            ("1", r"quonpush2\.DeviceError: no device at '.*spool'"),
            ("exit", r"SystemExit: no device \\udcff here"),
        ]
        for fails, message in cases:
            with self.subTest(fails=fails):
                env = SandboxRelay()
                self.addCleanup(env.close)
                env.start_relay(QUON_TEST_SENDER_INIT_FAILS=fails)
                status = env.relay.wait(timeout=30)
                self.assertEqual(status, 1, env.out() + env.err())
                self.assertRegex(env.out(), r"CRITICAL\|Thread-1\|root\|\w+\|Cannot create the "
                                 r"sender: " + message + "\n")
                for word in ("Traceback", "Sanitizer", "terminate called"):
                    self.assertNotIn(word, env.err())


class StopInsideSenderTest(unittest.TestCase):
    def test_signal_while_the_sender_sleeps_ends_the_run_at_once(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                env = SandboxRelay()
                self.addCleanup(env.close)
                env.start_relay()
                env.wait_subscribed()
                job = env.submit(marked_document(env.root, "SLEEP"))
                wait_for(lambda: os.path.exists(os.path.join(env.spool, "sleeping")),
                         what="the sender to sleep")
                status, took = env.stop_relay(sig)
                self.assertEqual(status, 0, env.err())
                self.assertLess(took, 2.0)
                for word in ("Traceback", "Fatal Python error", "terminate called",
                             "Sanitizer"):
                    self.assertNotIn(word, env.err())
                # The job keeps the last status reported for it.
                self.assertEqual(env.history(job)[-1], "Sending QUON")


LAUNCHER_WITH_HANDLER = textwrap.dedent("""
    import json, logging, os, threading, time
    import quonserver

    path = os.environ["QUON_TEST_RECORDS"]

    class Keep(logging.Handler):
        def emit(self, r):
            with open(path, "a") as f:
                f.write(json.dumps({k: getattr(r, k) for k in (
                    "name", "levelno", "levelname", "pathname", "lineno", "funcName",
                    "threadName", "created", "msecs")} | {"message": r.getMessage()}) + "\\n")

    def install():
        # The relay's logging section is applied before the topic is set.
        while quonserver.topic == "":
            time.sleep(0.01)
        logging.getLogger().addHandler(Keep())
        state = {"topic": quonserver.topic, "retryDelay": quonserver.retryDelay,
                 "server": quonserver.config["server"]}
        # The push session's authentication resets the delay to "retryDelayStart".
        deadline = time.monotonic() + 20
        start = quonserver.config["retryDelayStart"]
        while quonserver.retryDelay != start and time.monotonic() < deadline:
            time.sleep(0.01)
        state["laterRetryDelay"] = quonserver.retryDelay
        with open(path + ".state", "w") as f:
            json.dump(state, f)

    threading.Thread(target=install, daemon=True).start()
    quonserver.main()
""")


class LauncherHandlerTest(SandboxTestCase):
    def test_relay_records_reach_a_handler_the_launcher_added(self):
        env = self.env
        records_path = os.path.join(env.root, "records.jsonl")
        env.start_relay(LAUNCHER_WITH_HANDLER, QUON_TEST_RECORDS=records_path)
        env.wait_subscribed()
        wait_for(lambda: os.path.exists(records_path + ".state"), what="the launcher's handler")
        with open(records_path + ".state") as f:
            state = json.load(f)
        self.assertTrue(state["topic"])
        self.assertEqual(state["server"], env.config["server"])
        self.assertIn(state["retryDelay"], (10, env.config["retryDelayStart"]))
        self.assertEqual(state["laterRetryDelay"], env.config["retryDelayStart"])
        job = env.submit(os.path.join(EXAMPLES, "hello.pdf"))
        env.wait_done(job)
        status, _ = env.stop_relay()
        self.assertEqual(status, 0, env.err())
        with open(records_path) as f:
            records = [json.loads(line) for line in f]

        def find(thread, pattern):
            found = [r for r in records
                     if r["threadName"] == thread and re.fullmatch(pattern, r["message"])]
            self.assertTrue(found, "no %s record %r in %r" % (thread, pattern, records))
            return found[0]

        event = find("MainThread", "Event received")
        update = find("Thread-1", r"https://127\.0\.0\.1:\d+/updjob: 200")
        for record in (event, update):
            self.assertEqual((record["name"], record["levelno"], record["levelname"]),
                             ("root", 10, "DEBUG"))
            self.assertTrue(record["pathname"].endswith(".cpp"), record)
            self.assertGreater(record["lineno"], 0)
            self.assertRegex(record["funcName"], r"^\w+$")
            self.assertLess(abs(record["created"] - time.time()), 60)
            self.assertEqual(record["msecs"], int(record["created"] % 1 * 1000))
        # Every line the relay's own handler wrote came through Python's formatter too.
        self.assertIn("DEBUG|MainThread|root|", env.out())
        self.assertNoSanitizerReport(env.err())


if __name__ == "__main__":
    unittest.main()
