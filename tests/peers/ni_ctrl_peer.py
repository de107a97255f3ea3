#!/usr/bin/env python3
"""A peer that speaks NI control messages, written from the wire tables:
framed messages are a 4-byte big-endian length and the payload; NI_PING and
NI_PONG are 8 bytes with a zero; NI_RTERR is "NI_RTERR", 0, version, opcode, 0,
code (4 bytes big-endian), n (4 bytes), n bytes of error record (UTF-8 text of
21 zero-terminated fields between two "*ERR*"), opcode data, 4 zero bytes.

usage: ni_ctrl_peer.py [--rcvbuf N] [--conns N] STEP...
Listens on 127.0.0.1, prints the port, accepts one connection (or N, and runs
every sending step on each of them), runs the steps:
  ping | pong | ping9 | short23        send that message framed
  data:TEXT                            send TEXT framed
  big:N                                send N bytes (0..255 repeating) framed
  rterr:VERSION:OPCODE:CODE[:DETAIL]   send an NI_RTERR; with DETAIL an error record
  ebcdic:CODE:DETAIL                   send an error report whose record is in EBCDIC (code page 273)
  badn                                 send an NI_RTERR whose n lies beyond the message
  hdr:N                                send only a header announcing N
  halfthenrest:N[:MS|:gate]            send a header and N/2 bytes, pause MS (300) ms or wait at a gate
                                       (as below), then the rest
  sleep:MS                             pause
  gate                                 wait (up to two minutes) until the test opens and closes one more
                                       connection to the port: the test decides when the steps go on
  frame                                read one framed message, print its payload as hex
  record                               read until the peer closes, print every byte as hex
  slowread:MS                          read 1 KiB every 20 ms for MS milliseconds
  bigrterr                             send an NI_RTERR whose record is 501 bytes
  close                                close (FIN)
  rst                                  close with linger 0 (RST)
Every header goes out as 1 + 3 bytes with a pause between them.
"""
import socket
import struct
import sys
import time

from peerkit import accept, listen_loopback, recv_all, recv_exact

args = sys.argv[1:]
rcvbuf = 0
conns = 1
while args and args[0].startswith("--"):
    if args[0] == "--rcvbuf":
        rcvbuf = int(args[1])
    elif args[0] == "--conns":
        conns = int(args[1])
    args = args[2:]

lsock = listen_loopback(conns, rcvbuf)
all_conns = [accept(lsock) for _ in range(conns)]
conn = all_conns[0]


def wait_at_gate():
    lsock.settimeout(120)
    g, _ = lsock.accept()
    g.recv(1)
    g.close()


def send_framed(payload):
    header = struct.pack(">I", len(payload))
    for c in all_conns:
        c.sendall(header[:1])
    time.sleep(0.002)
    for c in all_conns:
        c.sendall(header[1:])
        if payload:
            c.sendall(payload)


def error_record(code, detail, encoding="utf-8"):
    fields = ["*ERR*", "1", "peer failure", str(code), "PEER (test peer)", "753", "40", "peer.c", "42",
              detail, "Sat Dec 12 00:00:00 2026", "", "0", "", "1", "PEER", "", "", "", "", "*ERR*"]
    return "".join(f + "\0" for f in fields).encode(encoding)


def rterr(version, opcode, code, record=b"", opdata=b""):
    msg = b"NI_RTERR\0" + bytes([version, opcode, 0]) + struct.pack(">iI", code, len(record))
    return msg + record + opdata + b"\0\0\0\0"


for step in args:
    kind, _, rest = step.partition(":")
    if kind == "ping":
        send_framed(b"NI_PING\0")
    elif kind == "pong":
        send_framed(b"NI_PONG\0")
    elif kind == "ping9":
        send_framed(b"NI_PING\0X")
    elif kind == "short23":
        send_framed(b"NI_RTERR\0" + bytes(14))
    elif kind == "data":
        send_framed(rest.encode())
    elif kind == "big":
        n = int(rest)
        send_framed(bytes(i % 256 for i in range(n)))
    elif kind == "rterr":
        parts = rest.split(":")
        version, opcode, code = int(parts[0]), int(parts[1]), int(parts[2])
        record = error_record(code, parts[3]) if len(parts) > 3 else b""
        send_framed(rterr(version, opcode, code, record))
    elif kind == "ebcdic":
        code, detail = rest.split(":", 1)
        send_framed(rterr(40, 0, int(code), error_record(int(code), detail, "cp273")))
    elif kind == "badn":
        msg = bytearray(rterr(40, 0, -93))
        msg[16:20] = struct.pack(">I", 100)
        send_framed(bytes(msg))
    elif kind == "hdr":
        conn.sendall(struct.pack(">I", int(rest)))
    elif kind == "halfthenrest":
        n, _, pause = rest.partition(":")
        n = int(n)
        body = bytes(i % 256 for i in range(n))
        conn.sendall(struct.pack(">I", n) + body[: n // 2])
        if pause == "gate":
            wait_at_gate()
        else:
            time.sleep(int(pause or 300) / 1000.0)
        try:
            conn.sendall(body[n // 2:])
        except OSError:
            pass  # the other side may have closed during the pause
    elif kind == "sleep":
        time.sleep(int(rest) / 1000.0)
    elif kind == "gate":
        wait_at_gate()
    elif kind == "frame":
        header = recv_exact(conn, 4)
        if header is None:
            print("closed", flush=True)
            continue
        payload = recv_exact(conn, struct.unpack(">I", header)[0])
        print(payload.hex() if payload is not None else "closed", flush=True)
    elif kind == "slowread":
        end = time.time() + int(rest) / 1000.0
        while time.time() < end:
            conn.recv(1024)
            time.sleep(0.02)
    elif kind == "bigrterr":
        record = error_record(-93, "x" * 400)
        record = record + b"y" * (501 - len(record))
        send_framed(rterr(40, 0, -93, record))
    elif kind == "record":
        print(recv_all(conn).hex(), flush=True)
    elif kind == "close":
        for c in all_conns:
            c.close()
        break
    elif kind == "rst":
        for c in all_conns:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
        break
for c in all_conns:
    if c.fileno() != -1:
        c.close()
