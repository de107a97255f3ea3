#!/usr/bin/env python3
"""A UDP peer for the datagram-handle tests, independent of the library.

usage: udp_peer.py 4|6 STEP...
Binds 127.0.0.1 or ::1 on a free port, prints the port, then runs the steps:
  recv            wait (5 s) for one datagram; print "from PORT HEX"
  reply:TEXT      send TEXT to the sender of the last datagram
  to:PORT:TEXT    send TEXT to the loopback address and PORT
  big:PORT:N      send N bytes (0..255 repeating) to the loopback address and PORT
  sleep:MS        pause
"""
import socket
import sys
import time

family = socket.AF_INET if sys.argv[1] == "4" else socket.AF_INET6
loop = "127.0.0.1" if family == socket.AF_INET else "::1"
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((loop, 0))
s.settimeout(5)
print(s.getsockname()[1], flush=True)
sender = None
for step in sys.argv[2:]:
    kind, _, rest = step.partition(":")
    if kind == "recv":
        data, sender = s.recvfrom(65536)
        print("from %d %s" % (sender[1], data.hex()), flush=True)
    elif kind == "reply":
        s.sendto(rest.encode(), sender)
    elif kind == "to":
        port, _, text = rest.partition(":")
        s.sendto(text.encode(), (loop, int(port)))
    elif kind == "big":
        port, _, n = rest.partition(":")
        s.sendto(bytes(i % 256 for i in range(int(n))), (loop, int(port)))
    elif kind == "sleep":
        time.sleep(int(rest) / 1000.0)
