# SPDX-License-Identifier: Apache-2.0
"""Benchmark 2, wake-up: event on the wire -> "/quonJobList" request on the wire, read from a
packet capture, for the relay, a minimal Python peer and two bare C++ responders (the floor),
each given its event in turn."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from harness import PEER_TOPIC, RELAY_TOPIC, percentile, print_table, verdict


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
    floor50, floor99 = percentile(handed, 50), percentile(handed, 99)
    over_floor = percentile(mine, 50) / floor50
    rows.append(("ratio relay/peer", "p50 %.2f (target <= 0.50)" % p50,
                 "p99 %.2f (target <= 1)" % p99))
    rows.append(("ratio relay/two-thread floor", "p50 %.2f (target <= 2)" % over_floor,
                 "p99 %.2f" % (percentile(mine, 99) / floor99),
                 "thread hop alone: p50 %.0f us" % (floor50 - percentile(single, 50))))
    rows.append(("targets", "p50 <= 0.5 x the peer's and <= 2 x the floor's, p99 <= the peer's",
                 verdict(p50 <= 0.5 and over_floor <= 2 and p99 <= 1)))
    print_table("2. wake-up: event on the wire -> job-list request on the wire, %d events, %g ms "
                "apart (packet capture)" % (args.events, args.interval_ms), rows)

