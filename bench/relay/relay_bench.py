#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-relay benchmark: the real quonserver binary against a static HTTPS back-end (nginx)
that this script starts with a CA it makes itself, a small WAMP v1 broker, and a minimal
Python peer. Prints the relay's figures side by side with the back-end's own capacity,
measured in the same run:

  1. jobs: CPU per job and jobs/s, 20 jobs of 100 KiB each drained again and again, beside
     the CPU wrk itself spends on the same wire work plus SHA-256 of the document (the floor);
  2. wake-up: event on the wire -> "/quonJobList" request on the wire (packet capture),
     the relay, the peer and two bare C++ responders (the floor) in the same run;
  3. a large document: peak RSS, throughput against curl, the same bytes in the spool;
  4. idle: CPU, RSS and private memory while connected and waiting.

Needs nginx, curl, wrk, openssl and tcpdump (tools/setup.sh installs them), root for the capture
and the build's bench/wake_floor.
Usage: python3 bench/relay/relay_bench.py [--build build] [--only jobs,wake,large,idle]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import wamp_wire  # noqa: E402
from harness import RELAY_TOPIC, Backend, Relay, make_certificates  # noqa: E402
from idle import bench_idle  # noqa: E402
from jobs import bench_jobs  # noqa: E402
from large import bench_large  # noqa: E402
from wake import bench_wake  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build folder with quonserver")
    parser.add_argument("--relay", help="the relay binary to run (default: BUILD/quonserver)")
    parser.add_argument("--only", default="jobs,wake,large,idle")
    parser.add_argument("--jobs-seconds", type=float, default=10)
    parser.add_argument("--disk-folder", default="/var/tmp",
                        help="a folder on the disk for the jobs benchmark's state (default /var/tmp)")
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--interval-ms", type=float, default=40)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--large-mib", type=int, default=512)
    parser.add_argument("--large-rounds", type=int, default=5)
    parser.add_argument("--log-level", default="INFO",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"],
                        help="level of the relays' log files")
    parser.add_argument("--strace", action="store_true",
                        help="trace the relay's system calls during the wake-up run (wake.strace)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    harness.RELAY_BINARY = args.relay and os.path.abspath(args.relay)
    only = set(args.only.split(","))
    for tool in ("nginx", "curl", "openssl", "tcpdump", "wrk", "strace"):
        if not shutil.which(tool):
            sys.exit("relay_bench: %s is missing; run tools/setup.sh" % tool)

    work = tempfile.mkdtemp(prefix="quon-relay-bench-", dir="/dev/shm")
    broker = wamp_wire.Broker()
    ca, cert, key = make_certificates(work)
    backend = Backend(os.path.join(work, "www"), cert, key, broker.port)
    print("relay benchmark: %s, %d CPUs, work folder %s" %
          (harness.RELAY_BINARY or os.path.join(args.build, "quonserver"), os.cpu_count(), work))
    try:
        if "jobs" in only:
            bench_jobs(args, work, backend, ca)
        if "wake" in only or "idle" in only:
            spool = os.path.join(work, "spool-wake")
            os.makedirs(spool)
            relay = Relay(args.build, os.path.join(work, "relay-wake"), backend, ca, spool, args.log_level)
            try:
                if not broker.wait_for_subscriber(RELAY_TOPIC, 30):
                    raise RuntimeError("the relay did not subscribe")
                time.sleep(1)
                if "idle" in only:
                    bench_idle(args, relay)
                if "wake" in only:
                    bench_wake(args, work, backend, ca, broker, relay)
            finally:
                relay.stop()
        if "large" in only:
            bench_large(args, work, backend, ca)
    finally:
        backend.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
