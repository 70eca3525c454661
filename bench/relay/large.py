# SPDX-License-Identifier: Apache-2.0
"""Benchmark 3, a large document: the relay's time from start to the document in the spool
against curl's download of the same bytes, its peak RSS, and the spooled bytes checked."""

import hashlib
import os
import statistics
import struct
import time

from harness import MIB, Relay, documents_in, print_table, run, verdict, wait_for


def bench_large(args, work, backend, ca):
    size = args.large_mib * MIB
    path = os.path.join(backend.docs, "large.pdf")
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for i in range(args.large_mib):
            chunk = struct.pack("<Q", i) + block[8:]  # every MiB differs
            digest.update(chunk)
            f.write(chunk)
    def curl_once():
        start = time.perf_counter()
        run(["curl", "-s", "--fail", "--cacert", ca, "-o", "/dev/null",
             backend.url("/doc/large.pdf")])
        return time.perf_counter() - start

    def relay_once(round_):
        """Seconds from the relay's start until the document is in the spool, its peak RSS, and
        whether the spooled bytes are the document's. A relay of its own each round, with a
        journal of its own, since the job is the same."""
        spool = os.path.join(work, "spool-large-%d" % round_)
        os.makedirs(spool)
        backend.set_jobs(["large.pdf"])
        relay = Relay(args.build, os.path.join(work, "relay-large-%d" % round_), backend, ca,
                      spool, args.log_level)
        try:
            # Once the download is under way the list empties, so the job is fetched once.
            wait_for(lambda: relay.running() and relay.written() > min(64 * MIB, size // 2), 60,
                     "the download to start")
            backend.set_jobs([])
            wait_for(lambda: relay.running() and documents_in(spool), 120,
                     "the large document in the spool")
            seconds = time.perf_counter() - relay.started
            time.sleep(0.3)
            peak = relay.status("VmHWM")
        finally:
            backend.set_jobs([])
            relay.stop()
        [name] = documents_in(spool)
        check = hashlib.sha256()
        with open(os.path.join(spool, name), "rb") as f:
            while chunk := f.read(8 * MIB):
                check.update(chunk)
        os.unlink(os.path.join(spool, name))
        return seconds, peak, check.digest() == digest.digest()

    # Rounds alternate curl and the relay, and the medians are compared: single runs on a
    # shared VM move by tens of percent.
    curl_runs, relay_runs = [], []
    for round_ in range(args.large_rounds):
        curl_runs.append(curl_once())
        relay_runs.append(relay_once(round_))
    os.unlink(path)
    curl_seconds = statistics.median(curl_runs)
    relay_seconds = statistics.median(r[0] for r in relay_runs)
    peak = max(r[1] for r in relay_runs)
    same = all(r[2] for r in relay_runs)
    ratio = curl_seconds / relay_seconds
    print_table("3. a %d MiB document, median of %d rounds" % (args.large_mib, args.large_rounds), [
        ("back-end, one connection (curl to /dev/null)", "%.2f s" % curl_seconds,
         "%.0f MiB/s" % (args.large_mib / curl_seconds),
         "rounds: " + " ".join("%.2f" % s for s in curl_runs)),
        ("relay, start -> document in the spool", "%.2f s" % relay_seconds,
         "%.0f MiB/s" % (args.large_mib / relay_seconds),
         "rounds: " + " ".join("%.2f" % r[0] for r in relay_runs),
         "peak RSS %.0f MiB = %.2f x the document" % (peak / MIB, peak / size)),
        ("ratio", "throughput %.0f %% of curl's (target >= 50 %%)" % (100 * ratio),
         "peak RSS limit %.0f MiB" % ((1.1 * size + 16 * MIB) / MIB),
         "same bytes: %s" % same, verdict(ratio >= 0.5 and peak <= 1.1 * size + 16 * MIB
                                          and same)),
    ])

