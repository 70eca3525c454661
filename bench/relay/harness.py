# SPDX-License-Identifier: Apache-2.0
"""What every whole-relay benchmark shares: the back-end (nginx with a CA made here), the real
relay as a process with its figures read from /proc, and the small helpers that wait, rank and
print. Every benchmark in this folder runs through it."""

import collections
import glob
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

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


class Relay:
    def __init__(self, build, folder, backend, ca, spool, log_level="INFO", state=None):
        """`state`: the folder of the journal and the downloads (default: FOLDER/state)."""
        self.folder = folder
        self.state = state or os.path.join(folder, "state")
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
            "journal": os.path.join(self.state, "journal.sqlite"),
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

    def running(self):
        """True while the relay runs; a relay that exited ends the wait with its error."""
        if not self.alive():
            raise RuntimeError("relay exited with %s: %s" % (
                self.process.returncode, self.process.stderr.read().decode().strip()))
        return True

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

