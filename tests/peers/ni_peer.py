#!/usr/bin/env python3
"""A peer of NI framed messages, written from the wire table: each message
is a 4-byte big-endian payload length followed by the payload.

usage: ni_peer.py MODE [ARG]
Listens on 127.0.0.1 (port chosen by the system), prints the port, accepts
one connection and then:
  record        reads until the peer closes, prints the bytes as hex
  fraghdr       sends the header of "hello" as 1 + 3 bytes, then the payload in pieces
  length N      sends a header announcing N and nothing else, then waits for the close
  slow          small receive buffer, reads one byte every 0.5 s until closed (at most 2.5 s)
  fin           closes after 0.3 s (FIN)
  rst           closes after 0.3 s with linger 0 (RST)
  echo          echoes every framed message until the peer closes
"""
import random
import socket
import struct
import sys
import time

from peerkit import accept, listen_loopback, recv_all, recv_exact

mode = sys.argv[1]
arg = sys.argv[2] if len(sys.argv) > 2 else None

conn = accept(listen_loopback(rcvbuf=1024 if mode == "slow" else 0))

if mode == "record":
    print(recv_all(conn).hex(), flush=True)
elif mode == "fraghdr":
    payload = b"hello"
    header = struct.pack(">I", len(payload))
    conn.sendall(header[:1])
    time.sleep(0.1)
    conn.sendall(header[1:])
    rnd = random.Random(7)
    at = 0
    while at < len(payload):
        n = rnd.randint(1, 2)
        time.sleep(0.05)
        conn.sendall(payload[at:at + n])
        at += n
    conn.recv(1)
elif mode == "length":
    conn.sendall(struct.pack(">I", int(arg)))
    conn.recv(1)
elif mode == "slow":
    end = time.time() + 2.5
    while time.time() < end:
        if not conn.recv(1):
            break
        time.sleep(0.5)
elif mode == "fin":
    time.sleep(0.3)  # let the connecting side see its connect complete first
    conn.close()
elif mode == "rst":
    time.sleep(0.3)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
elif mode == "echo":
    while True:
        header = recv_exact(conn, 4)
        if header is None:
            break
        (length,) = struct.unpack(">I", header)
        payload = recv_exact(conn, length) if length else b""
        if payload is None:
            break
        conn.sendall(header + payload)
