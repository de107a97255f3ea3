#!/usr/bin/env python3
"""The other process of a handle passing, written from the wire tables.

Framed messages: 4-byte big-endian length, payload. NI_RTERR: "NI_RTERR", 0,
version, opcode, 0, code (4 bytes big-endian), n (4 bytes big-endian), n bytes
of error record, opcode data, 4 zero bytes. Opcodes: 8 offer (6 bytes: 0, state,
talk mode, buffered, blocking byte, number of sockets), 5 the receiver's
process id (4 bytes, machine order), 6 taken (no data). Each descriptor goes
with a 15-byte socket record: 4 zero bytes, record length (2 bytes), version
(1), family (4), type (4), big-endian.

usage: ni_pass_peer.py (--fd N | --listen PATH) STEP...
  --fd N          the carrier is the inherited UNIX-domain stream N
  --listen PATH   listen at PATH (mode 0777), take one connection as carrier
Prints "ready" once the carrier is there (--listen: once it listens), then runs:
  offer:HEX       send opcode 8 with these bytes
  pid             send opcode 5 with this process's id
  taken           send opcode 6
  data:TEXT       send TEXT framed
  pong            send the probe answer NI_PONG (8 bytes, framed)
  frame           read one message; print "op=OPCODE rc=CODE data=HEX" for
                  NI_RTERR, else "data=HEX"; "eof" when the carrier closed
  pass:KIND[:FAMILY:TYPE]  pass a descriptor: tcpconn (a connected TCP socket
                  whose other end is kept), tcpnew (a TCP stream socket never
                  connected), tcplisten, udslisten, udp, file;
                  FAMILY and TYPE replace the record's values
  recvfd          receive a descriptor; print "rec=HEX sock=DOMAIN,TYPE,LISTENING"
  keptsend:TEXT   send TEXT framed on the kept end of tcpconn
  keptframe       read one message from the kept end; print "kept=HEX"
  connect:TEXT    connect to the passed tcplisten socket and send TEXT framed
  sleep:MS        pause
"""
import atexit
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

from peerkit import recv_exact

OP_ERR_VERSION = -13  # NIEVERSION, the code every opcode message carries

args = sys.argv[1:]
if args[0] == "--fd":
    carrier = socket.socket(fileno=int(args[1]))
    print("ready", flush=True)
else:
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(args[1])
    os.chmod(args[1], 0o777)
    lsock.listen(1)
    print("ready", flush=True)
    lsock.settimeout(10)
    carrier, _ = lsock.accept()
carrier.settimeout(10)
steps = args[2:]
kept = None
listen_addr = None
keep_alive = []


def send_framed(s, payload):
    s.sendall(struct.pack(">I", len(payload)) + payload)


def rterr(opcode, data=b""):
    return b"NI_RTERR\x00" + bytes([40, opcode, 0]) + struct.pack(">iI", OP_ERR_VERSION, 0) + data + b"\0" * 4


def read_frame(s):
    head = recv_exact(s, 4)
    if head is None:
        return None
    return recv_exact(s, struct.unpack(">I", head)[0])


def show(payload):
    if payload is None:
        return "eof"
    if len(payload) >= 24 and payload[:9] == b"NI_RTERR\x00":
        code, n = struct.unpack(">iI", payload[12:20])
        return "op=%d rc=%d data=%s" % (payload[10], code, payload[20 + n:len(payload) - 4].hex())
    return "data=" + payload.hex()


def descriptor(kind):
    global kept, listen_addr
    if kind == "tcpconn":
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        cli = socket.create_connection(srv.getsockname())
        kept, _ = srv.accept()
        kept.settimeout(10)
        srv.close()
        return cli
    if kind == "tcpnew":
        return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if kind == "tcplisten":
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)
        listen_addr = srv.getsockname()
        return srv
    if kind == "udslisten":
        folder = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, folder, True)
        path = os.path.join(folder, "l")
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(4)
        return srv
    if kind == "udp":
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        return u
    f = tempfile.TemporaryFile()
    keep_alive.append(f)
    return f


for step in steps:
    name, _, arg = step.partition(":")
    if name == "offer":
        send_framed(carrier, rterr(8, bytes.fromhex(arg)))
    elif name == "pid":
        send_framed(carrier, rterr(5, struct.pack("=I", os.getpid())))
    elif name == "taken":
        send_framed(carrier, rterr(6))
    elif name == "data":
        send_framed(carrier, arg.encode())
    elif name == "pong":
        send_framed(carrier, b"NI_PONG\x00")
    elif name == "frame":
        print(show(read_frame(carrier)), flush=True)
    elif name == "pass":
        parts = arg.split(":")
        obj = descriptor(parts[0])
        fd = obj.fileno()
        fam = int(obj.family) if isinstance(obj, socket.socket) else int(socket.AF_INET)
        typ = int(obj.type) if isinstance(obj, socket.socket) else int(socket.SOCK_STREAM)
        if len(parts) == 3:
            fam, typ = int(parts[1]), int(parts[2])
        record = struct.pack(">IHBii", 0, 15, 0, fam, typ)
        socket.send_fds(carrier, [record], [fd])
        keep_alive.append(obj)
    elif name == "recvfd":
        msg, fds, _, _ = socket.recv_fds(carrier, 15, 4)
        info = []
        for fd in fds:
            s = socket.socket(fileno=fd)
            info.append("%d,%d,%d" % (s.getsockopt(socket.SOL_SOCKET, socket.SO_DOMAIN),
                                      s.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE),
                                      s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)))
            s.close()
        print("rec=%s sock=%s" % (msg.hex(), ";".join(info)), flush=True)
    elif name == "keptsend":
        send_framed(kept, arg.encode())
    elif name == "keptframe":
        payload = read_frame(kept)
        print("kept=" + ("eof" if payload is None else payload.hex()), flush=True)
    elif name == "connect":
        c = socket.create_connection(listen_addr)
        send_framed(c, arg.encode())
        keep_alive.append(c)
    elif name == "sleep":
        time.sleep(int(arg) / 1000)
print("end", flush=True)
