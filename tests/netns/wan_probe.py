#!/usr/bin/env python3
"""Plain UDP probes for the wide-area namespace cases.

  wan_probe.py stun PORT SERVER:PORT...   one socket bound to PORT asks each
      server for a STUN binding; prints "mapped SERVER:PORT IP:PORT" each
  wan_probe.py punch PORT PEER:PORT SECONDS   sends to PEER from PORT every
      50 ms; prints "punched IP:PORT" for the first datagram from PEER (and
      answers a few more times so the other side sees one too), or "no
      datagram from PEER" and exits 1 after SECONDS
"""
import os
import select
import socket
import struct
import sys
import time

MAGIC = 0x2112A442
XOR_MAPPED_ADDRESS = 0x0020


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    return s


def mapped_address(reply, transaction):
    """The XOR-MAPPED-ADDRESS of a binding success answering `transaction`."""
    if len(reply) < 20:
        return None
    kind, length, magic = struct.unpack("!HHI", reply[:8])
    if kind != 0x0101 or magic != MAGIC or reply[8:20] != transaction:
        return None
    at = 20
    end = min(len(reply), 20 + length)
    while at + 4 <= end:
        attr, size = struct.unpack("!HH", reply[at:at + 4])
        value = reply[at + 4:at + 4 + size]
        if attr == XOR_MAPPED_ADDRESS and size == 8 and value[1] == 1:
            port = struct.unpack("!H", value[2:4])[0] ^ (MAGIC >> 16)
            addr = struct.unpack("!I", value[4:8])[0] ^ MAGIC
            return "%s:%d" % (socket.inet_ntoa(struct.pack("!I", addr)), port)
        at += 4 + size + (-size % 4)
    return None


def stun(port, servers):
    s = bound(port)
    for server in servers:
        to = endpoint(server)
        transaction = os.urandom(12)
        request = struct.pack("!HHI", 0x0001, 0, MAGIC) + transaction
        answer = None
        for _ in range(10):
            s.sendto(request, to)
            if select.select([s], [], [], 0.2)[0]:
                reply, source = s.recvfrom(2048)
                if source == to:
                    answer = mapped_address(reply, transaction)
                    if answer:
                        break
        if not answer:
            print("no binding from %s" % server)
            return 1
        print("mapped %s %s" % (server, answer))
    return 0


def punch(port, peer, seconds):
    s = bound(port)
    to = endpoint(peer)
    deadline = time.monotonic() + seconds
    answered = None
    while time.monotonic() < deadline:
        s.sendto(b"punch", to)
        if select.select([s], [], [], 0.05)[0]:
            data, source = s.recvfrom(2048)
            if data == b"punch" and source[0] == to[0]:
                answered = source
                break
    if not answered:
        print("no datagram from %s" % peer)
        return 1
    # The other side may not have had one of ours yet.
    for _ in range(10):
        s.sendto(b"punch", to)
        time.sleep(0.05)
    print("punched %s:%d" % answered)
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "stun":
        return stun(int(argv[1]), argv[2:])
    if len(argv) == 4 and argv[0] == "punch":
        return punch(int(argv[1]), argv[2], float(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
