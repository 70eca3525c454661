#!/usr/bin/env python3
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
import collections
import glob
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wamp_wire  # noqa: E402

KIB = 1024
MIB = 1024 * 1024
RELAY_TOPIC = "http://bench.invalid/topic#relay"
PEER_TOPIC = "http://bench.invalid/topic#peer"
JOBS_PER_LIST = 20
DOCUMENT_NAME = re.compile(r"^job-.*\.pdf$")  # the reference sender's finished files
RELAY_BINARY = None  # --relay: another build of the relay, with the plug-in of --build


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def make_certificates(folder):
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=relay bench CA"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


class Backend:
    """nginx serving the REST service as static replies. /quonJobList is a file swapped at will, or while the jobs
    bench runs a list of 20 jobs whose ids are new in every reply ($request_id), as a service
    that keeps getting work would give: the relay's journal never takes one for a repeat.
    Two listeners, so that the relay and the peer each have a port of their own on the wire."""

    def __init__(self, root, cert, key, ws_port):
        self.root = root
        self.port = free_port()
        self.peer_port = free_port()
        self.docs = os.path.join(root, "doc")
        os.makedirs(self.docs)
        os.makedirs(os.path.join(root, "tmp"))
        self.list_file = os.path.join(root, "quonJobList.json")
        self.set_jobs([])
        self.jobs_flag = os.path.join(root, "jobs-on")
        describe = json.dumps({"websocketUrl": "ws://127.0.0.1:%d/" % ws_port,
                               "websocketTopicPrefix": RELAY_TOPIC[:-len("relay")]})
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off; worker_processes 1; user root; pid {root}/nginx.pid; error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; tcp_nodelay on;
  keepalive_requests 100000000; keepalive_timeout 3600s;
  client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
  ssl_certificate {cert}; ssl_certificate_key {key}; ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen 127.0.0.1:{port} ssl; listen 127.0.0.1:{peer_port} ssl;
    default_type application/json;
    location = /auth {{ return 200 '{{"access_token":"bench-token","expires_in":86400}}'; }}
    location = /describeSystem {{ return 200 '{describe}'; }}
    location = /getQuonToken {{ return 200 '{{"id":1,"token":"relay"}}'; }}
    location = /updjob {{ return 200 '{{"status":"ok"}}'; }}
    location = /quonJobList {{ if (-f {flag}) {{ return 200 '{jobs}'; }} alias {list}; }}
    location /doc/ {{ alias {docs}/; types {{ }} default_type application/pdf; }}
  }}
}}
""".format(root=root, cert=cert, key=key, port=self.port, peer_port=self.peer_port,
           describe=describe, list=self.list_file, docs=self.docs,
           flag=self.jobs_flag, jobs=json.dumps(
               [{"id": "${request_id}-%02d" % i, "href": self.url("/doc/job%02d.pdf" % i)}
                for i in range(JOBS_PER_LIST)])))
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", root],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode())

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def set_jobs(self, names):
        jobs = [{"id": i + 1, "href": self.url("/doc/" + n)} for i, n in enumerate(names)]
        tmp = self.list_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(jobs, f)
        os.rename(tmp, self.list_file)

    def fresh_jobs(self, on):
        """Documents /doc/jobNN.pdf must exist before the list names them."""
        if on:
            open(self.jobs_flag, "w").close()
        elif os.path.exists(self.jobs_flag):
            os.unlink(self.jobs_flag)

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        self.process.wait(10)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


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


class Relay:
    def __init__(self, build, folder, backend, ca, spool, log_level="INFO"):
        self.folder = folder
        os.makedirs(os.path.join(folder, "conf"), exist_ok=True)
        shutil.copy(ca, os.path.join(folder, "conf", "cacert.pem"))
        self.log = os.path.join(folder, "relay.log")
        config = {
            "logging": {"version": 1,
                        "formatters": {"f": {"format": "%(asctime)s %(levelname)s %(message)s"}},
                        "handlers": {"file": {"class": "logging.FileHandler", "filename": self.log,
                                              "level": log_level, "formatter": "f"}},
                        "root": {"level": log_level, "handlers": ["file"]}},
            "server": backend.url(""), "refreshToken": "bench", "port": spool,
            "retryDelayStart": 1, "retryDelayFactor": 2, "retryDelayMax": 10,
        }
        with open(os.path.join(folder, "conf", "quonserver.json"), "w") as f:
            json.dump(config, f)
        env = dict(os.environ, QUONSERVER_PATH=os.path.join(build, "senders"))
        self.started = time.perf_counter()
        self.process = subprocess.Popen([RELAY_BINARY or os.path.join(build, "quonserver")],
                                        cwd=folder, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.process.pid

    def cpu_ns(self):
        """CPU time of every thread so far, in ns, from the scheduler's own accounting."""
        total = 0
        for stat in glob.glob("/proc/%d/task/*/schedstat" % self.pid):
            try:
                with open(stat) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError):
                pass
        return total

    def user_system(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * KIB
        return 0

    def memory(self):
        """RSS, private dirty and private clean bytes, and RSS per mapped file, from smaps.
        Private clean pages are file pages (the binary, libraries) that no other process
        happens to map: the kernel can drop them at any time."""
        private, by_file = collections.Counter(), collections.Counter()
        with open("/proc/%d/smaps_rollup" % self.pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private[line.split(":")[0]] += int(line.split()[1]) * KIB
        current = None
        with open("/proc/%d/smaps" % self.pid) as f:
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    current = head[5] if len(head) > 5 else "[anon]"
                elif head and head[0] == "Rss:":
                    by_file[current] += int(head[1]) * KIB
        return self.status("VmRSS"), private, by_file

    def written(self):
        """Bytes the relay has written to files so far (a document goes into its file)."""
        with open("/proc/%d/io" % self.pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
        return 0

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.returncode not in (0, -signal.SIGTERM):
            sys.stderr.write(self.process.stderr.read().decode())
            raise RuntimeError("relay exited with %s" % self.process.returncode)


def documents_in(spool):
    return [n for n in os.listdir(spool) if DOCUMENT_NAME.match(n)]


def wait_for(predicate, timeout, what, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def print_table(title, rows):
    print("\n== " + title)
    width = max(len(r[0]) for r in rows)
    for row in rows:
        print("  " + row[0].ljust(width) + "  " + "  ".join(str(c) for c in row[1:]))


def verdict(ok):
    return "MET" if ok else "NOT MET"


# ---- 1. jobs -------------------------------------------------------------------------------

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


# ---- 2. wake-up latency --------------------------------------------------------------------

def read_pcap(path):
    """(time, src port, dst port, payload) of every TCP segment with data, IPv4 on loopback."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
    link = struct.unpack("<I", data[20:24])[0]
    offset, segments = 24, []
    while offset + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[offset:offset + 16])
        packet = data[offset + 16:offset + 16 + incl]
        offset += 16 + incl
        ip = packet[14:] if link == 1 else packet[16:]  # Ethernet or Linux cooked
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:]
        sport, dport = struct.unpack("!HH", tcp[:4])
        doff = (tcp[12] >> 4) * 4
        size = total - ihl - doff
        if size > 0:
            segments.append((sec + frac * scale, sport, dport, tcp[doff:]))
    return segments


def wire_delays(segments, is_event, is_answer):
    """Each segment that is_event(sport, dport, payload) -> the next that is_answer(...)."""
    delays, pending = [], None
    for when, sport, dport, payload in segments:
        if is_event(sport, dport, payload):
            pending = when
        elif pending is not None and is_answer(sport, dport, payload):
            delays.append(when - pending)
            pending = None
    return delays


def event_to_request(segments, ws_port, https_port, topic):
    """Event frame of `topic` sent by the broker -> the next request bytes sent to https_port."""
    needle = b"[8, " + json.dumps(topic).encode()
    return wire_delays(segments, lambda s, d, p: s == ws_port and needle in p,
                       lambda s, d, p: d == https_port)


def byte_to_byte(segments, port):
    """A byte sent to a floor responder -> its answer."""
    return wire_delays(segments, lambda s, d, p: d == port, lambda s, d, p: s == port)


class WakeFloor:
    """The bare responder (bench/relay/wake_floor.cpp) in one mode, and our connection to it."""

    def __init__(self, build, mode):
        binary = os.path.join(build, "bench", "wake_floor")
        if not os.access(binary, os.X_OK):
            raise RuntimeError("%s is missing; build the wake_floor target" % binary)
        self.process = subprocess.Popen([binary, mode, "0"], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self):
        self.sock.sendall(b"e")

    def drain(self):
        """Takes the answers without waiting for them, so the bench never blocks on a floor."""
        try:
            while self.sock.recv(64, socket.MSG_DONTWAIT):
                pass
        except BlockingIOError:
            pass

    def stop(self):
        self.sock.close()
        if self.process.wait(10) != 0:
            raise RuntimeError("wake_floor exited with %s" % self.process.returncode)


def bench_wake(args, work, backend, ca, broker, relay):
    capture = os.path.join(work, "wake.pcap")
    one, two = WakeFloor(args.build, "one"), WakeFloor(args.build, "two")
    tcpdump = subprocess.Popen(
        ["tcpdump", "-i", "lo", "-n", "-s", "256", "-B", "65536", "--immediate-mode", "-w",
         capture, " or ".join("tcp port %d" % p for p in (broker.port, backend.port,
                                                           backend.peer_port, one.port, two.port))],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = tcpdump.stderr.readline().decode()
    if "listening" not in line:
        one.stop()
        two.stop()
        raise RuntimeError("tcpdump: " + line + tcpdump.stderr.read().decode())
    tracer = None
    if args.strace:
        tracer = subprocess.Popen(["strace", "-f", "-tt", "-T", "-o", os.path.join(work, "wake.strace"),
                                   "-p", str(relay.pid)], stderr=subprocess.DEVNULL)
        time.sleep(1)
    peer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                          "minimal_peer.py"),
                             str(broker.port), str(backend.peer_port), ca, PEER_TOPIC])
    try:
        if not broker.wait_for_subscriber(PEER_TOPIC, 20):
            raise RuntimeError("the peer did not subscribe")
        time.sleep(0.5)
        quarter = args.interval_ms / 4000
        for i in range(args.events):
            # One at a time, a quarter of an interval apart, so that none waits for another's CPU;
            # each of the four gets its event once per interval.
            broker.publish(RELAY_TOPIC, {"n": i})
            time.sleep(quarter)
            broker.publish(PEER_TOPIC, {"n": i})
            time.sleep(quarter)
            one.send()
            time.sleep(quarter)
            two.send()
            time.sleep(quarter)
            one.drain()
            two.drain()
        time.sleep(0.5)
    finally:
        peer.terminate()
        peer.wait()
        if tracer:
            tracer.terminate()
            tracer.wait()
        tcpdump.send_signal(signal.SIGINT)
        tcpdump.wait(10)
        one.stop()
        two.stop()
    segments = read_pcap(capture)
    mine = [d * 1e6 for d in event_to_request(segments, broker.port, backend.port, RELAY_TOPIC)]
    theirs = [d * 1e6 for d in event_to_request(segments, broker.port, backend.peer_port,
                                                PEER_TOPIC)]
    single = [d * 1e6 for d in byte_to_byte(segments, one.port)]
    handed = [d * 1e6 for d in byte_to_byte(segments, two.port)]
    rows = []
    for name, values in (("relay", mine), ("minimal Python peer", theirs),
                         ("floor: C++, one thread (read 1 byte, write 1 byte)", single),
                         ("floor: C++, reader wakes writer (mutex + condition variable)", handed)):
        rows.append((name, "%d of %d events answered" % (len(values), args.events),
                     "p50 %.0f us" % percentile(values, 50), "p99 %.0f us" % percentile(values, 99),
                     "max %.0f us" % max(values)))
    p50 = percentile(mine, 50) / percentile(theirs, 50)
    p99 = percentile(mine, 99) / percentile(theirs, 99)
    rows.append(("ratio relay/peer", "p50 %.2f (target <= 0.20)" % p50,
                 "p99 %.2f (target <= 0.50)" % p99, verdict(p50 <= 0.2 and p99 <= 0.5)))
    floor50, floor99 = percentile(handed, 50), percentile(handed, 99)
    rows.append(("ratio relay/two-thread floor", "p50 %.2f" % (percentile(mine, 50) / floor50),
                 "p99 %.2f" % (percentile(mine, 99) / floor99),
                 "thread hop alone: p50 %.0f us" % (floor50 - percentile(single, 50))))
    target50, target99 = percentile(theirs, 50) / 5, percentile(theirs, 99) / 2
    rows.append(("targets against the two-thread floor",
                 "1/5 of the peer's p50 = %.0f us = %.2f x the floor's p50 (%s)" %
                 (target50, target50 / floor50, "below the floor" if target50 < floor50
                  else "above the floor"),
                 "1/2 of the peer's p99 = %.0f us = %.2f x the floor's p99" %
                 (target99, target99 / floor99)))
    print_table("2. wake-up: event on the wire -> job-list request on the wire, %d events, %g ms "
                "apart (packet capture)" % (args.events, args.interval_ms), rows)


# ---- 4. idle -------------------------------------------------------------------------------

def ldd(path):
    out = subprocess.run(["ldd", path], stdout=subprocess.PIPE, text=True).stdout
    return {m.group(1) for m in re.finditer(r"=> (/\S+)", out)}


def curl_only_libraries(binary):
    """The shared libraries the relay maps only because libcurl needs them."""
    resolved = ldd(binary)
    direct = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, text=True).stdout
    needed = {lib for lib in resolved
              if os.path.basename(lib) in re.findall(r"Shared library: \[(.*?)\]", direct)}
    curl = next((lib for lib in needed if "libcurl" in lib), None)
    if not curl:
        return set()
    others = set()
    for lib in needed - {curl}:
        others |= ldd(lib) | {lib}
    return {os.path.realpath(lib) for lib in ldd(curl) - others}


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
    curl_only = curl_only_libraries(os.path.join(args.build, "quonserver"))
    mapped = [(n, b) for n, b in libraries if os.path.realpath(n) in curl_only]
    rows.append(("mapped only for libcurl's features", "%d libraries, %.1f MiB of the RSS: %s" % (
        len(mapped), sum(b for _, b in mapped) / MIB,
        " ".join(sorted(os.path.basename(n).split(".so")[0] for n, _ in mapped)))))
    print_table("4. idle", rows)


# ---- 3. a large document -------------------------------------------------------------------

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
            wait_for(lambda: relay.written() > 64 * MIB, 60, "the download to start")
            backend.set_jobs([])
            wait_for(lambda: documents_in(spool), 120, "the large document in the spool")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build folder with quonserver")
    parser.add_argument("--relay", help="the relay binary to run (default: BUILD/quonserver)")
    parser.add_argument("--only", default="jobs,wake,large,idle")
    parser.add_argument("--jobs-seconds", type=float, default=10)
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--interval-ms", type=float, default=40)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--large-mib", type=int, default=512)
    parser.add_argument("--large-rounds", type=int, default=5)
    parser.add_argument("--log-level", default="INFO", help="level of the relays' log files")
    parser.add_argument("--strace", action="store_true",
                        help="trace the relay's system calls during the wake-up run (wake.strace)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    global RELAY_BINARY
    RELAY_BINARY = args.relay and os.path.abspath(args.relay)
    only = set(args.only.split(","))
    for tool in ("nginx", "curl", "openssl", "tcpdump", "wrk"):
        if not shutil.which(tool):
            sys.exit("relay_bench: %s is missing; run tools/setup.sh" % tool)

    work = tempfile.mkdtemp(prefix="quon-relay-bench-", dir="/dev/shm")
    broker = wamp_wire.Broker()
    ca, cert, key = make_certificates(work)
    backend = Backend(os.path.join(work, "www"), cert, key, broker.port)
    print("relay benchmark: %s, %d CPUs, work folder %s" %
          (RELAY_BINARY or os.path.join(args.build, "quonserver"), os.cpu_count(), work))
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
