"""Benchmark 1, jobs: CPU per job and jobs/s while the relay drains 20 jobs of 100 KiB again and
again, beside the back-end's sequential limit and the CPU wrk and libcurl spend on the same wire
work plus SHA-256 of the document (the floors), measured in the same run."""

import hashlib
import os
import re
import subprocess
import threading
import time

from harness import (JOBS_PER_LIST, KIB, Relay, children_cpu, documents_in, print_table, run,
                     verdict, wait_for)


def server_rate(url, seconds):
    """Replies per second the back-end gives one connection that asks again as soon as a reply is
    in (wrk, one thread, one connection): the back-end's own sequential capacity. Also the CPU
    wrk itself spent per reply (user + system, in us): what the leanest TLS client pays for
    the same wire work on this machine. No other child ends while wrk runs."""
    before = children_cpu()
    out = run(["wrk", "-t1", "-c1", "-d%gs" % seconds, "-H", "Authorization: Bearer x",
               url]).stdout.decode()
    spent = children_cpu() - before
    match = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    count = re.search(r"(\d+) requests in", out)
    if not match or not count or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk: " + out)
    return float(match.group(1)), spent / int(count.group(1)) * 1e6


def libcurl_us(url, ca, count):
    """CPU per reply of the curl tool asking for `url` `count` times on one kept connection:
    libcurl's own cost for the wire work, the library the relay uses. The tool's start-up is
    taken out by a run of one request."""
    def spent(n):
        config = "".join('url = "%s"\noutput = "/dev/null"\n' % url for _ in range(n))
        before = children_cpu()
        subprocess.run(["curl", "-s", "--fail", "--cacert", ca, "-H", "Authorization: Bearer x",
                        "-K", "-"], input=config.encode(), check=True)
        return children_cpu() - before
    return (spent(count) - spent(1)) / (count - 1) * 1e6


def sha256_us(size, seconds=0.5):
    """CPU for one SHA-256 of `size` bytes (hashlib is OpenSSL's), in us."""
    block = os.urandom(size)
    count, start = 0, time.process_time()
    while time.process_time() - start < seconds:
        for _ in range(50):
            hashlib.sha256(block).digest()
        count += 50
    return (time.process_time() - start) / count * 1e6


def bench_jobs(args, work, backend, ca):
    document = os.urandom(100 * KIB - 5)
    for i in range(JOBS_PER_LIST):
        with open(os.path.join(backend.docs, "job%02d.pdf" % i), "wb") as f:
            f.write(b"%PDF-" + document)
    small, small_cpu = server_rate(backend.url("/updjob?id=1&status=Done+QUON&output=json"), 3)
    docs, docs_cpu = server_rate(backend.url("/doc/job00.pdf"), 3)
    lists = 1 / JOBS_PER_LIST
    limit = 1 / ((3 + lists) / small + 1 / docs)
    wire_cpu = (3 + lists) * small_cpu + docs_cpu
    small_curl = libcurl_us(backend.url("/updjob?id=1&status=Done+QUON&output=json"), ca, 3000)
    docs_curl = libcurl_us(backend.url("/doc/job00.pdf"), ca, 1000)
    curl_cpu = (3 + lists) * small_curl + docs_curl
    digest_cpu = sha256_us(len(document) + 5)
    floor = wire_cpu + digest_cpu

    spool = os.path.join(work, "spool-jobs")
    os.makedirs(spool)
    backend.fresh_jobs(True)
    relay = Relay(args.build, os.path.join(work, "relay-jobs"), backend, ca, spool, args.log_level)
    delivered = [0]
    sample = {}
    stop = threading.Event()

    def clean():  # keeps the tmpfs spool small; counts what arrived
        while not stop.is_set():
            for name in documents_in(spool):
                path = os.path.join(spool, name)
                if not sample:
                    with open(path, "rb") as f:
                        sample["same"] = f.read() == b"%PDF-" + document
                os.unlink(path)
                delivered[0] += 1
            time.sleep(0.05)

    cleaner = threading.Thread(target=clean)
    cleaner.start()
    try:
        wait_for(lambda: delivered[0] >= JOBS_PER_LIST * 5, 60, "the first jobs")
        n0, c0, (u0, s0), t0 = delivered[0], relay.cpu_ns(), relay.user_system(), time.perf_counter()
        time.sleep(args.jobs_seconds)
        n1, c1, (u1, s1), t1 = delivered[0], relay.cpu_ns(), relay.user_system(), time.perf_counter()
    finally:
        backend.fresh_jobs(False)
        time.sleep(0.5)
        relay.stop()
        stop.set()
        cleaner.join()
    jobs = n1 - n0
    per_job_us = (c1 - c0) / jobs / 1000
    rate = jobs / (t1 - t0)
    print_table("1. jobs: 20 jobs of 100 KiB drained again and again (spool on tmpfs)", [
        ("back-end, one connection (wrk)", "%.0f small replies/s" % small,
         "%.0f document replies/s" % docs, "-> sequential limit %.0f jobs/s" % limit),
        ("relay", "%.0f jobs/s (%d jobs in %.1f s)" % (rate, jobs, t1 - t0),
         "%.0f us CPU/job (user %.2f s + system %.2f s)" % (per_job_us, u1 - u0, s1 - s0)),
        ("ratio", "jobs/s = %.0f %% of the limit (target >= 70 %%)" % (100 * rate / limit),
         "CPU/job target <= 150 us",
         verdict(rate >= 0.7 * limit and per_job_us <= 150)),
        ("wrk's own CPU per reply", "%.1f us per small reply" % small_cpu,
         "%.1f us per document reply" % docs_cpu,
         "-> %.0f us for a job's wire work (3 + 1/20 small, 1 document)" % wire_cpu),
        ("libcurl's own CPU per reply (curl tool)", "%.1f us per small reply" % small_curl,
         "%.1f us per document reply" % docs_curl,
         "-> %.0f us for a job's wire work" % curl_cpu),
        ("SHA-256 of 100 KiB (OpenSSL)", "%.0f us per job" % digest_cpu),
        ("floor (wrk's own CPU for the same wire work + SHA-256)", "%.0f us/job" % floor,
         "relay = %.2f x the floor" % (per_job_us / floor),
         "target 150 us = %.2f x the floor" % (150 / floor)),
        ("floor with libcurl (its wire work + SHA-256)", "%.0f us/job" % (curl_cpu + digest_cpu),
         "relay = %.2f x" % (per_job_us / (curl_cpu + digest_cpu))),
        ("same bytes in the spool", str(sample.get("same"))),
    ])

