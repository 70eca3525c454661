#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Memory of the real relay against hostile replies: a back-end of its own (Python, HTTPS with
a CA made by openssl) lists one hostile job, or a hostile list, in front of a good job, and
this script samples the relay's RssAnon every 5 ms and reads its VmHWM once the good job is
delivered. Cases: a 1 GiB chunked document without a length, a gzip bomb (2 MiB that inflate
to 2 GiB), a 60 MiB job list of empty objects.

Usage: python3 bench/relay/hostile_memory.py [--build build] [--relay BINARY] [--only doc,bomb,list]
"""

import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import KIB, MIB, free_port, make_certificates  # noqa: E402


def gzip_of_zeros(total):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    out = [packer.compress(zeros) for _ in range(total // MIB)]
    out.append(packer.flush())
    return b"".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    case = None
    lists = []
    done = threading.Event()

    def log_message(self, *args):
        pass

    def reply(self, body, headers=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, pieces, headers=()):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.reply(b'{"access_token":"t","expires_in":86400}')

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/describeSystem":
            self.reply(json.dumps({"websocketUrl": "ws://127.0.0.1:1/",
                                   "websocketTopicPrefix": "t#"}).encode())
        elif path == "/getQuonToken":
            self.reply(b'{"id":1,"token":"x"}')
        elif path == "/updjob":
            if "Done" in self.path and "good" in self.path:
                Handler.done.set()
            self.reply(b'{"ok":true}')
        elif path == "/quonJobList":
            if Handler.lists:
                Handler.lists.pop(0)(self)
            else:
                self.reply(b"[]")
        elif path == "/doc/good":
            self.reply(b"%PDF good")
        elif path == "/doc/bad":
            Handler.case(self)
        else:
            self.send_error(404)


GOOD = b'{"id": "good", "href": "/doc/good"}'
BAD = b'{"id": "bad", "href": "/doc/bad"}'


def plain_list(jobs):
    return lambda h: h.reply(b"[" + b",".join(jobs) + b"]")


def cases():
    bomb = gzip_of_zeros(2048 * MIB)
    filler = b"{}," * (MIB // 3)
    return {
        "doc": ("1 GiB chunked document", [plain_list([BAD, GOOD])],
                lambda h: h.chunked(bytes([97 + i % 26]) * MIB for i in range(1024))),
        "bomb": ("gzip bomb, %.1f MiB -> 2 GiB" % (len(bomb) / MIB), [plain_list([BAD, GOOD])],
                 lambda h: h.chunked((bomb[i:i + 64 * KIB] for i in range(0, len(bomb), 64 * KIB)),
                                     [("Content-Encoding", "gzip")])),
        "list": ("60 MiB job list of {}", [
            lambda h: h.chunked([b"["] + [filler] * 60 + [GOOD + b"]"]),
            plain_list([GOOD])], None),
    }


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * KIB
    return 0


def run_case(args, work, name, case):
    title, lists, bad = case
    Handler.lists = list(lists)
    Handler.case = bad
    Handler.done.clear()
    folder = os.path.join(work, name)
    os.makedirs(os.path.join(folder, "conf"))
    os.makedirs(os.path.join(folder, "spool"))
    shutil.copy(args.ca, os.path.join(folder, "conf", "cacert.pem"))
    with open(os.path.join(folder, "conf", "quonserver.json"), "w") as f:
        json.dump({"logging": {"version": 1, "handlers": {"file": {
            "class": "logging.FileHandler", "filename": "relay.log", "level": "INFO"}},
            "root": {"level": "INFO", "handlers": ["file"]}},
            "server": "https://127.0.0.1:%d" % args.port, "refreshToken": "r", "port": "spool",
            "retryDelayStart": 5, "retryDelayFactor": 2, "retryDelayMax": 60}, f)
    env = dict(os.environ, QUONSERVER_PATH=os.path.join(args.build, "senders"))
    relay = subprocess.Popen([args.relay], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    peak_anon = 0
    started = time.time()
    try:
        while not Handler.done.is_set() and time.time() - started < args.timeout:
            if relay.poll() is not None:
                break
            peak_anon = max(peak_anon, status(relay.pid, "RssAnon"))
            time.sleep(0.005)
        time.sleep(0.2)
        alive = relay.poll() is None
        hwm = status(relay.pid, "VmHWM") if alive else 0
        anon_after = status(relay.pid, "RssAnon") if alive else 0
    finally:
        if relay.poll() is None:
            relay.terminate()
            relay.wait(20)
    outcome = "good job delivered" if Handler.done.is_set() else \
        ("relay died, status %s" % relay.returncode if not alive else "good job NOT delivered")
    print("%-32s peak RssAnon %7.1f MiB  VmHWM %7.1f MiB  RssAnon after %6.1f MiB  %.1f s  %s" % (
        title, peak_anon / MIB, hwm / MIB, anon_after / MIB, time.time() - started, outcome))
    with open(os.path.join(folder, "relay.log")) as f:
        for line in f:
            if "ERROR" in line:
                print("    " + line.strip()[:200])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--relay", help="the relay binary (default: BUILD/quonserver)")
    parser.add_argument("--only", default="doc,bomb,list")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.relay = os.path.abspath(args.relay or os.path.join(args.build, "quonserver"))
    work = tempfile.mkdtemp(prefix="quon-hostile-")
    try:
        args.ca, cert, key = make_certificates(work)
        args.port = free_port()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        all_cases = cases()
        for name in args.only.split(","):
            run_case(args, work, name, all_cases[name])
        server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
