# SPDX-License-Identifier: Apache-2.0
"""Benchmark 1, jobs: CPU per job, jobs/s and flushes per job while the relay drains 20 jobs of
100 KiB again and again, once with its state folder (journal, downloads) on tmpfs and once on
the disk, beside the back-end's sequential limit, the CPU wrk and libcurl spend on the same wire
work plus SHA-256 of the document, and a durable 4 KiB commit in each folder (the floors), all
measured in the same run."""

import hashlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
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


def storage_floor_us(folder, seconds=1.0):
    """A durable 4 KiB commit in `folder`: append 4 KiB and fdatasync, as a write-ahead log
    commit does; the median, in us."""
    path = os.path.join(folder, "storage-floor.tmp")
    block = os.urandom(4 * KIB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    times = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end or len(times) < 50:
            start = time.perf_counter()
            os.write(fd, block)
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times) * 1e6


def file_system(folder):
    out = subprocess.run(["stat", "-f", "-c", "%T", folder], stdout=subprocess.PIPE, text=True)
    return out.stdout.strip()


def flushes_per_job(relay, spool, seconds):
    """fsync and fdatasync calls on files of the relay's state folder per document the sender
    flushed into the spool, and the median time one took, from an strace of every thread. The
    sender runs on the relay's worker thread, so calls are told apart by the file they flush,
    not by the thread."""
    trace = os.path.join(relay.folder, "flush.strace")
    tracer = subprocess.Popen(["strace", "-f", "-y", "-T", "-e", "trace=fsync,fdatasync", "-o",
                               trace, "-p", str(relay.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(10)
    state, documents = [], 0
    with open(trace) as f:
        for line in f:
            match = re.search(r"f(?:data)?sync\(\d+<([^>]*)>\) = 0 <([0-9.]+)>", line)
            if not match:
                continue
            if match.group(1).startswith(relay.state + "/"):
                state.append(float(match.group(2)))
            elif match.group(1).startswith(spool + "/"):  # a document, not the folder
                documents += 1
    if not documents or not state:
        raise RuntimeError("no flushes traced in %s" % trace)
    return len(state) / documents, statistics.median(state) * 1e6, documents


def relay_jobs(args, work, backend, ca, document, where, state):
    """Jobs/s, CPU per job and flushes per job of one relay whose state folder is `state`."""
    spool = os.path.join(work, "spool-jobs-" + where)
    os.makedirs(spool)
    backend.fresh_jobs(True)
    relay = Relay(args.build, os.path.join(work, "relay-jobs-" + where), backend, ca, spool,
                  args.log_level, state=state)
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
        wait_for(lambda: relay.running() and delivered[0] >= JOBS_PER_LIST * 5, 60,
                 "the first jobs")
        n0, c0, t0 = delivered[0], relay.cpu_ns(), time.perf_counter()
        time.sleep(args.jobs_seconds)
        n1, c1, t1 = delivered[0], relay.cpu_ns(), time.perf_counter()
        # The same durable commit while the relay and nginx keep the cores busy: a flush ends
        # only once its thread gets a core back.
        busy_floor_us = storage_floor_us(state)
        # Traced after the measurement: strace slows every call it sees.
        flushes, flush_us, traced = flushes_per_job(relay, spool, 3)
    finally:
        backend.fresh_jobs(False)
        time.sleep(0.5)
        relay.stop()
        stop.set()
        cleaner.join()
    jobs = n1 - n0
    return {"rate": jobs / (t1 - t0), "jobs": jobs, "seconds": t1 - t0,
            "cpu_us": (c1 - c0) / jobs / 1000, "flushes": flushes, "flush_us": flush_us,
            "traced": traced, "busy_floor_us": busy_floor_us,
            "same": sample.get("same")}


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

    disk_state = tempfile.mkdtemp(prefix="quon-relay-bench-state-", dir=args.disk_folder)
    try:
        places = [("tmpfs", os.path.join(work, "state-tmpfs")), ("disk", disk_state)]
        os.makedirs(places[0][1])
        runs, floors, systems = {}, {}, {}
        for where, state in places:
            systems[where] = file_system(state)
            floors[where] = storage_floor_us(state)
            runs[where] = relay_jobs(args, work, backend, ca, document, where, state)
    finally:
        shutil.rmtree(disk_state, ignore_errors=True)
    tmpfs, disk = runs["tmpfs"], runs["disk"]
    rows = [
        ("back-end, one connection (wrk)", "%.0f small replies/s" % small,
         "%.0f document replies/s" % docs, "-> sequential limit %.0f jobs/s" % limit),
    ]
    for where, state in places:
        run_ = runs[where]
        rows.append(("relay, state folder on %s (%s, %s)" % (where, systems[where], state),
                     "%.0f jobs/s (%d jobs in %.1f s)" % (run_["rate"], run_["jobs"],
                                                         run_["seconds"]),
                     "%.0f us CPU/job" % run_["cpu_us"],
                     "%.2f flushes/job in the state folder, median %.0f us (%d jobs traced)" %
                     (run_["flushes"], run_["flush_us"], run_["traced"]),
                     "storage floor: a durable 4 KiB commit %.0f us idle, %.0f us while the "
                     "relay runs" % (floors[where], run_["busy_floor_us"])))
    disk_ratio = disk["rate"] / tmpfs["rate"]
    rows += [
        ("wrk's own CPU per reply", "%.1f us per small reply" % small_cpu,
         "%.1f us per document reply" % docs_cpu,
         "-> %.0f us for a job's wire work (3 + 1/20 small, 1 document)" % wire_cpu),
        ("libcurl's own CPU per reply (curl tool)", "%.1f us per small reply" % small_curl,
         "%.1f us per document reply" % docs_curl,
         "-> %.0f us for a job's wire work" % curl_cpu),
        ("SHA-256 of 100 KiB (OpenSSL)", "%.0f us per job" % digest_cpu),
        ("floor (wrk's own CPU for the same wire work + SHA-256)", "%.0f us/job" % floor),
        ("floor with libcurl (its wire work + SHA-256)", "%.0f us/job" % (curl_cpu + digest_cpu),
         "relay on tmpfs = %.2f x" % (tmpfs["cpu_us"] / (curl_cpu + digest_cpu))),
        ("same bytes in the spool", str(tmpfs["same"] and disk["same"])),
        ("target: state on disk >= 85 % of tmpfs, 1 flush/job",
         "%.0f %% of tmpfs" % (100 * disk_ratio),
         "%.2f flushes/job: 1 per job + 1 per job list that marks jobs gone (1/%d)" %
         (disk["flushes"], JOBS_PER_LIST),
         verdict(disk_ratio >= 0.85 and disk["flushes"] <= 1 + 2 / JOBS_PER_LIST)),
        ("target: state on tmpfs >= 70 % of the back-end's limit",
         "%.0f %% of %.0f jobs/s" % (100 * tmpfs["rate"] / limit, limit),
         verdict(tmpfs["rate"] >= 0.7 * limit)),
        ("target: CPU/job <= 1.5 x the floor",
         "%.0f us = %.2f x the floor of %.0f us" % (tmpfs["cpu_us"], tmpfs["cpu_us"] / floor,
                                                     floor),
         verdict(tmpfs["cpu_us"] <= 1.5 * floor)),
    ]
    print_table("1. jobs: 20 jobs of 100 KiB drained again and again (spool on tmpfs)", rows)
