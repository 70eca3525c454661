# SPDX-License-Identifier: Apache-2.0
"""Just enough WebSocket and WAMP v1 for the relay benchmark: a broker that answers the
anonymous authentication calls, takes subscriptions and publishes on demand, and the client
framing the minimal peer uses. Standard library only."""

import base64
import hashlib
import json
import os
import socket
import struct
import threading

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_http_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, rest


def encode_frame(text, mask):
    payload = text.encode()
    head = bytes([0x81])
    bit = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", len(payload))
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class FrameReader:
    """Reads whole frames from a socket; returns (opcode, payload) or None at the end."""

    def __init__(self, sock, buffered=b""):
        self.sock = sock
        self.buf = bytearray(buffered)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def read(self):
        if not self._need(2):
            return None
        opcode = self.buf[0] & 0x0F
        masked = self.buf[1] & 0x80
        length = self.buf[1] & 0x7F
        pos = 2
        if length == 126:
            if not self._need(4):
                return None
            length = struct.unpack("!H", self.buf[2:4])[0]
            pos = 4
        elif length == 127:
            if not self._need(10):
                return None
            length = struct.unpack("!Q", self.buf[2:10])[0]
            pos = 10
        key = b""
        if masked:
            if not self._need(pos + 4):
                return None
            key = bytes(self.buf[pos:pos + 4])
            pos += 4
        if not self._need(pos + length):
            return None
        payload = bytes(self.buf[pos:pos + length])
        del self.buf[:pos + length]
        if masked:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return opcode, payload


class Broker:
    """A WAMP v1 broker on 127.0.0.1: every CALL succeeds (the anonymous authentication asks
    for nothing more), SUBSCRIBE registers, publish() sends one EVENT to a topic's subscribers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.subscribers = {}  # topic -> [(socket, send lock)]
        self.subscribed = threading.Condition(self.lock)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        send_lock = threading.Lock()
        try:
            _, headers, rest = read_http_head(sock)
            accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() +
                                                   _GUID).digest()).decode()
            sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
                          "Sec-WebSocket-Protocol: wamp\r\n\r\n" % accept).encode())
            sock.sendall(encode_frame(json.dumps([0, "bench-session", 1, "bench-broker"]), False))
            reader = FrameReader(sock, rest)
            while True:
                frame = reader.read()
                if frame is None:
                    return
                opcode, payload = frame
                if opcode == 0x8:
                    return
                if opcode == 0x9:  # ping
                    with send_lock:
                        sock.sendall(bytes([0x8A, len(payload)]) + payload)
                    continue
                if opcode != 0x1:
                    continue
                message = json.loads(payload)
                if message[0] == 2:  # CALL: the challenge, then the accepted signature
                    result = "{}" if message[2].endswith("#authreq") else None
                    with send_lock:
                        sock.sendall(encode_frame(json.dumps([3, message[1], result]), False))
                elif message[0] == 5:  # SUBSCRIBE
                    with self.lock:
                        self.subscribers.setdefault(message[1], []).append((sock, send_lock))
                        self.subscribed.notify_all()
        except (OSError, ValueError, KeyError, IndexError):
            return
        finally:
            self._forget(sock)
            sock.close()

    def _forget(self, sock):
        with self.lock:
            for subscribers in self.subscribers.values():
                subscribers[:] = [s for s in subscribers if s[0] is not sock]

    def wait_for_subscriber(self, topic, timeout):
        with self.lock:
            return self.subscribed.wait_for(lambda: self.subscribers.get(topic), timeout)

    def publish(self, topic, event):
        frame = encode_frame(json.dumps([8, topic, event]), False)
        with self.lock:
            targets = list(self.subscribers.get(topic, []))
        for sock, send_lock in targets:
            try:
                with send_lock:
                    sock.sendall(frame)
            except OSError:
                self._forget(sock)  # gone; a reconnecting client subscribes again


def client_connect(port, path="/"):
    """A WebSocket client connection offering the wamp subprotocol; returns (socket, reader)."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: wamp\r\n\r\n" % (path, port, key)).encode())
    status, _, rest = read_http_head(sock)
    if " 101 " not in status + " ":
        raise ConnectionError("WebSocket refused: " + status)
    return sock, FrameReader(sock, rest)
