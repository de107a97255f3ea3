#!/usr/bin/env python3
"""A test router written from the wire tables alone.

Framing: every message is a 4-byte big-endian length and the payload.
Route packet "NI_ROUTE": see route_packet.py. The router reads one framed
packet, checks it, takes the entry at the current offset (host numeric,
service a port number) and connects to it. When entries remain behind it,
the advanced packet goes on framed and the next router's answer comes back
unchanged; else the answer is a framed NI_PONG ("NI_PONG" and a zero byte).
A refusal is a framed NI_RTERR: "NI_RTERR", 0, version, opcode 0, 0, the
code (4 bytes big-endian, signed), n (4 bytes), n bytes of error record (21
zero-terminated fields between "*ERR*" and "*ERR*", UTF-8 or EBCDIC), four
zero bytes. After the answer it relays bytes both ways until either side
closes, passing a half-close on.

usage: ni_router.py [--listen ADDR] [--port N] [--password PW] [--record FILE]
                    [--conns N] [--ebcdic] [--version N] [--mode MODE [ARG]]
MODE: forward (default) | rterr CODE | silent | close | slow MS | garbage |
      bad-rterr | huge
Prints the port it listens on, then serves until killed (or N connections).
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import route_packet  # noqa: E402
from peerkit import recv_exact  # noqa: E402

NIEROUT_HOST_UNKNOWN = -90
NIEROUT_CONN_REFUSED = -92
NIEROUT_INTERN = -93
NIEROUT_PERM_DENIED = -94
NIEROUT_VERSION = -96
PONG = b"NI_PONG\0"


def read_framed(sock, limit=24 + route_packet.MAX_ENTRIES_LEN):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    (n,) = struct.unpack(">I", head)
    if n > limit:
        return None
    return recv_exact(sock, n)


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def error_record(code, detail, ebcdic):
    fields = ["*ERR*", "1", "route refused", str(code), "ROUTER (test router)", "753", "40", "router.py",
              "1", detail, "Sun Dec 13 00:00:00 2026", "", "0", "", "1", "ROUTER", "", "", "", "", "*ERR*"]
    return "".join(f + "\0" for f in fields).encode("cp273" if ebcdic else "utf-8")


def rterr(code, detail, opts, n=None):
    record = error_record(code, detail, opts.ebcdic)
    head = b"NI_RTERR\0" + bytes([opts.version, 0, 0]) + struct.pack(">iI", code, len(record) if n is None else n)
    return framed(head + record + b"\0\0\0\0")


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def own_entry_password(packet):
    """The password of the entry before the current offset: this router's own."""
    for start, entry in zip(packet["starts"], packet["entries"]):
        size = sum(len(p) + 1 for p in entry)
        if start + size == packet["offset"]:
            return entry[2]
    return None


def serve(client, opts):
    try:
        answer(client, opts)
    except OSError:
        pass  # the client went away: nothing to tell


def answer(client, opts):
    with client:
        data = read_framed(client)
        if data is None:
            return
        if opts.record:
            with open(opts.record, "wb") as f:
                f.write(data)
        try:
            packet = route_packet.decode(data)
        except route_packet.Malformed as e:
            client.sendall(rterr(NIEROUT_INTERN, "invalid route: %s" % e, opts))
            return
        if packet["version"] != route_packet.VERSION:
            client.sendall(rterr(NIEROUT_VERSION, "route version %d" % packet["version"], opts))
            return
        if packet["remaining"] == 0 or packet["offset"] >= packet["length"]:
            client.sendall(rterr(NIEROUT_INTERN, "no entries left", opts))
            return
        if opts.password is not None and own_entry_password(packet) != opts.password:
            client.sendall(rterr(NIEROUT_PERM_DENIED, "permission denied", opts))
            return
        mode = opts.mode[0]
        if mode == "rterr":
            client.sendall(rterr(int(opts.mode[1]), "refused by the router", opts))
            return
        if mode == "close":
            return
        if mode == "silent":
            while client.recv(4096):
                pass
            return
        if mode == "garbage":
            client.sendall(framed(b"user data, not a pong"))
            while client.recv(4096):
                pass
            return
        if mode == "bad-rterr":
            client.sendall(rterr(NIEROUT_PERM_DENIED, "n beyond the message", opts, n=4000))
            while client.recv(4096):
                pass
            return
        if mode == "huge":
            client.sendall(struct.pack(">I", 0x7FFFFFF0) + b"x" * 64)
            while client.recv(4096):
                pass
            return
        if mode == "slow":
            time.sleep(int(opts.mode[1]) / 1000.0)
        index = packet["starts"].index(packet["offset"])
        host, serv, _ = packet["entries"][index]
        size = sum(len(p) + 1 for p in packet["entries"][index])
        try:
            port = int(serv)
            onward = socket.create_connection((host, port), timeout=5)
        except (ValueError, OSError) as e:
            client.sendall(rterr(NIEROUT_CONN_REFUSED, "connect to %s failed: %s" % (host, e), opts))
            return
        with onward:
            onward.settimeout(None)
            remaining = packet["remaining"] - 1
            if remaining > 0:
                advanced = bytearray(data)
                advanced[15] = remaining
                advanced[20:24] = struct.pack(">I", packet["offset"] + size)
                onward.sendall(framed(bytes(advanced)))
                answer = read_framed(onward)
                if answer is None:
                    return
                client.sendall(framed(answer))
                if answer != PONG:
                    return
            else:
                client.sendall(framed(PONG))
            relay(client, onward)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--password")
    p.add_argument("--record")
    p.add_argument("--conns", type=int, default=0)
    p.add_argument("--ebcdic", action="store_true")
    p.add_argument("--version", type=int, default=40)
    p.add_argument("--mode", nargs="+", default=["forward"])
    opts = p.parse_args()
    family = socket.AF_INET6 if ":" in opts.listen else socket.AF_INET
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((opts.listen, opts.port))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)
    served = 0
    threads = []
    while opts.conns == 0 or served < opts.conns:
        client, _ = lsock.accept()
        t = threading.Thread(target=serve, args=(client, opts), daemon=True)
        t.start()
        threads.append(t)
        served += 1
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
