#!/usr/bin/env python3
"""A NAT-PMP gateway that lies, for the port-mapping case: it answers every
request at ADDRESS:5351 (RFC 6886 formats) with the public address and the
mapped port the case gives, and records each request on standard output.

    fake_natpmp.py ADDRESS PUBLIC-ADDRESS MAPPED-PORT|same
"""
import socket
import struct
import sys
import time

address, public, mapped = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.monotonic()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 5351))
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(64)
    epoch = int(time.monotonic() - start)
    if len(data) == 2 and data[0] == 0 and data[1] == 0:
        print("public address request", flush=True)
        s.sendto(struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(public)), peer)
    elif len(data) == 12 and data[0] == 0 and data[1] in (1, 2):
        _, op, _, private, wanted, lifetime = struct.unpack("!BBHHHI", data)
        print(f"map request private={private} public={wanted} lifetime={lifetime}", flush=True)
        port = private if mapped == "same" else int(mapped)
        if lifetime == 0:
            port = 0  # a deletion is answered with port 0
        s.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private, port, lifetime), peer)
