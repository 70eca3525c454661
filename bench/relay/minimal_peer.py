# SPDX-License-Identifier: Apache-2.0
"""The minimal peer the relay's wake-up latency is compared with: one thread; on each WAMP
EVENT it asks for the job list over one kept-alive HTTPS connection and reads the reply.
Usage: minimal_peer.py WS_PORT HTTPS_PORT CA_FILE TOPIC"""

import http.client
import json
import ssl
import sys

import wamp_wire


def main():
    ws_port, https_port, ca_file, topic = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = ssl.create_default_context(cafile=ca_file)
    service = http.client.HTTPSConnection("127.0.0.1", https_port, context=context)
    service.connect()
    service.sock.setsockopt(6, 1, 1)  # TCP_NODELAY
    sock, reader = wamp_wire.client_connect(ws_port)
    sock.sendall(wamp_wire.encode_frame(json.dumps([5, topic]), True))
    while True:
        frame = reader.read()
        if frame is None:
            return
        opcode, payload = frame
        if opcode != 0x1 or json.loads(payload)[0] != 8:
            continue
        service.request("GET", "/quonJobList?output=json",
                        headers={"Authorization": "Bearer peer-token"})
        service.getresponse().read()


if __name__ == "__main__":
    main()
