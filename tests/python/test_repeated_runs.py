# SPDX-License-Identifier: Apache-2.0
"""The shipped launcher against the sandbox, many runs in a row, on the paths where a sender
thread and the relay meet at the worst moment: an exception message Python cannot encode,
SIGTERM while the sender is inside a quonserver attribute read, stop() from inside processPdf.
Every run must end, within a bound, with the relay's own status: no stall, no abort."""
import os
import shutil
import signal
import subprocess
import unittest

from relay_fixture import EXAMPLES, LAUNCHER_FILE, SandboxRelay, wait_for
from test_relay import marked_document

# Fewer under the sanitizers, whose start-up alone takes seconds; the normal build runs 50.
RUNS = int(os.environ.get("QUON_REPEATED_RUNS", "50"))
# Generous: a run takes well under a second on an idle machine.
BOUND = 20.0
CRASH_WORDS = ("terminate called", "Fatal Python error", "Traceback", "Sanitizer",
               "Segmentation fault")


class RepeatedRunsTest(unittest.TestCase):
    def setUp(self):
        self.env = SandboxRelay()
        self.addCleanup(self.env.close)
        # Where it lies: no sender beside it shadows the test's on PYTHONPATH.
        self.launcher = LAUNCHER_FILE

    def run_relay(self, flag=None):
        """Starts the next run; `flag` is the sender's marker of the run before, removed first."""
        if flag and os.path.exists(flag):
            os.remove(flag)
        previous = self.env.relay
        if previous is not None and previous.poll() is None:
            # A run that failed must not hold the journal's lock for the next one.
            previous.kill()
            previous.wait()
        # A fresh journal each run: every run cuts the same hand-over short, and the journal
        # holds a job back after its third cut-off in a row.
        shutil.rmtree(os.path.join(self.env.relay_dir, "state"), ignore_errors=True)
        self.env.start_relay(script=self.launcher)

    def end_of(self, run):
        try:
            return self.env.relay.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.fail("run %d did not end within %s s\n%s" % (run, BOUND, self.env.out()[-3000:]))

    def assertCleanEnd(self, run, status):
        err = self.env.err()
        self.assertEqual(status, 0, "run %d: status %s\n%s" % (run, status, err))
        for word in CRASH_WORDS:
            self.assertNotIn(word, err, "run %d" % run)

    def test_sigterm_while_the_sender_reads_an_attribute_in_a_loop(self):
        env = self.env
        env.submit(marked_document(env.root, "POLL"))
        flag = os.path.join(env.spool, "polling")
        for run in range(RUNS):
            with self.subTest(run=run):
                # The same job each run, handed over as new: each run starts with a fresh journal.
                self.run_relay(flag)
                wait_for(lambda: os.path.exists(flag) or env.relay.poll() is not None,
                         timeout=BOUND, what="the sender in run %d" % run)
                env.assert_running()
                env.relay.send_signal(signal.SIGTERM)
                self.assertCleanEnd(run, self.end_of(run))

    def test_stop_from_inside_process_pdf(self):
        env = self.env
        env.submit(marked_document(env.root, "STOP"))
        flag = os.path.join(env.spool, "stopping")
        for run in range(RUNS):
            with self.subTest(run=run):
                self.run_relay(flag)
                self.assertCleanEnd(run, self.end_of(run))
                # The sender called stop(); it then reads quonserver.retryDelay in a loop.
                self.assertTrue(os.path.exists(flag), "run %d" % run)

    def test_undecodable_sender_message_costs_that_job_only(self):
        env = self.env
        # Listed again in every run, since it never reaches "Done QUON".
        failing = env.submit(marked_document(env.root, "SURROGATE"))
        for run in range(RUNS):
            with self.subTest(run=run):
                following = env.submit(os.path.join(EXAMPLES, "hello.pdf"))
                self.run_relay()
                wait_for(lambda: not env.jobs()[following]["pending"]
                         or env.relay.poll() is not None, timeout=BOUND,
                         what="the job after the failing one in run %d" % run)
                env.assert_running()
                self.assertIn('Sender failed on job "%s": ValueError: bad \\udcff byte\n' % failing,
                              env.out())
                env.relay.send_signal(signal.SIGTERM)
                self.assertCleanEnd(run, self.end_of(run))


if __name__ == "__main__":
    unittest.main()
