# SPDX-License-Identifier: Apache-2.0
"""Benchmark 4, idle: CPU, RSS and private memory of a relay connected, subscribed and waiting,
and the shared libraries it maps."""

import os
import time

from harness import MIB, print_table, verdict


def bench_idle(args, relay):
    c0, t0 = relay.cpu_ns(), time.perf_counter()
    time.sleep(args.idle_seconds)
    c1, t1 = relay.cpu_ns(), time.perf_counter()
    rss, private, by_file = relay.memory()
    dirty, clean = private["Private_Dirty"], private["Private_Clean"]
    per60 = (c1 - c0) / 1e6 / (t1 - t0) * 60
    libraries = [(n, b) for n, b in by_file.most_common() if n.startswith("/") and ".so" in n]
    rows = [
        ("relay, connected and subscribed", "%.2f ms CPU per 60 s (%.0f s measured)" %
         (per60, t1 - t0), "RSS %.1f MiB" % (rss / MIB),
         "private dirty %.2f MiB" % (dirty / MIB),
         "private clean %.2f MiB (file pages no other process maps)" % (clean / MIB)),
        ("targets", "CPU < 10 ms per 60 s, private dirty <= 4 MiB",
         verdict(per60 < 10 and dirty <= 4 * MIB)),
        ("shared libraries", "%d mapped, %.1f MiB of the RSS" %
         (len(libraries), sum(b for _, b in libraries) / MIB)),
    ]
    for name, size in libraries[:8]:
        rows.append(("  " + os.path.basename(name), "%.2f MiB" % (size / MIB)))
    print_table("4. idle", rows)

