#!/usr/bin/env python3
"""A peer of NI framed messages over TLS (1.2 at most), written from the wire
table: each message is a 4-byte big-endian payload length, then the payload.
TLS runs on memory records over a plain socket, so the peer also sees what
arrives on the socket after a failed handshake.

  ni_tls_peer.py server CHAIN KEY [--conns N] [--max LEN] [--cafile CA] [--close-after K] [--gate]
                                  [--batch B] [--hold] [--late-finish S] [--tail HEX]...
      Listens on 127.0.0.1 and prints the port. Serves N connections (default
      1), each in a thread of its own: the handshake (asking for a client
      certificate checked against CA with --cafile), then every message is
      echoed. A header announcing more than LEN (default 8 MiB) is a framing
      fault: "conn C bad header HEX" and the connection ends. With
      --close-after, the peer sends close_notify after K messages and stops.
      With --gate, it reads nothing after the handshake until a line comes on
      its standard input. With --batch, the echoes of B messages go out
      together in one TLS write (one record while they fit in 16384 bytes).
      With --hold, a connection answers no handshake message until a line
      comes on the standard input ("conn C holds" says it waits). With
      --late-finish, the server's last handshake flight goes out S seconds
      after the client's flight that completes the handshake came in.
      With --tail (once per connection, in order), the connection's first
      echo goes out with these bytes behind it in the same TLS write.
      At the end of a connection: "conn C frames F bytes B sha HEX end END"
      (END "notify" after the client's close_notify, "eof" without it), after a
      failed handshake "conn C handshake failed" and "conn C after HEX": the
      bytes that still came on the socket within a second.
  ni_tls_peer.py client PORT CAFILE HOSTNAME SIZE...
      Connects to 127.0.0.1:PORT, checks the server's certificate against
      CAFILE and HOSTNAME, sends one message of each SIZE (byte i is i*7 % 251)
      and reads each back; prints "ok N" or "fail WHY", ends with close_notify.
"""
import argparse
import hashlib
import select
import socket
import ssl
import struct
import sys
import threading
import time

out_lock = threading.Lock()


def say(text):
    with out_lock:
        print(text, flush=True)


class Tls:
    """One TLS connection over memory records on a plain socket."""

    def __init__(self, sock, ctx, server_side, hostname=None):
        self.sock = sock
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=server_side, server_hostname=hostname)
        self.end = "eof"
        self.sock_eof = False
        self.late_finish = 0.0

    def flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            self.sock_eof = True
            self.inc.write_eof()
            return False
        self.inc.write(data)
        return True

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                time.sleep(self.late_finish)
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                if not self.fill():
                    raise EOFError("closed in the handshake")
            except ssl.SSLError:
                self.flush()  # the alert
                raise

    def read(self, n):
        """Up to n bytes; b"" at the end."""
        while True:
            try:
                data = self.obj.read(n)
                # An end after the socket's EOF is a bare one: some builds of
                # the ssl module read it as b"" instead of raising.
                if not data and not self.sock_eof:
                    self.end = "notify"
                return data
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
            except ssl.SSLZeroReturnError:
                self.end = "notify"
                return b""
            except (ssl.SSLEOFError, ssl.SSLSyscallError):
                return b""

    def exact(self, n):
        got = bytearray()
        while len(got) < n:
            piece = self.read(n - len(got))
            if not piece:
                return None
            got += piece
        return bytes(got)

    def write(self, data):
        self.obj.write(data)
        self.flush()

    def close_notify(self):
        try:
            self.obj.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass
        try:
            self.flush()
        except OSError:
            pass


def pattern(n):
    return bytes(i * 7 % 251 for i in range(n))


def serve(cid, sock, ctx, args):
    tls = Tls(sock, ctx, True)
    tls.late_finish = args.late_finish
    if args.hold:
        say("conn %d holds" % cid)
        sys.stdin.readline()
    try:
        tls.handshake()
    except (ssl.SSLError, EOFError, OSError) as e:
        say("conn %d handshake failed: %s" % (cid, e))
        after = b""
        end = time.monotonic() + 1.0
        sock.setblocking(False)
        while time.monotonic() < end:
            ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            try:
                piece = sock.recv(65536)
            except OSError:
                break
            if not piece:
                break
            after += piece
        say("conn %d after %s" % (cid, after.hex()))
        sock.close()
        return
    frames = 0
    total = 0
    sha = hashlib.sha256()
    held = b""
    if args.gate:
        say("conn %d waits" % cid)
        sys.stdin.readline()
    try:
        while args.close_after is None or frames < args.close_after:
            head = tls.exact(4)
            if head is None:
                break
            (n,) = struct.unpack(">I", head)
            if n > args.max:
                say("conn %d bad header %s" % (cid, head.hex()))
                break
            payload = tls.exact(n) if n else b""
            if payload is None:
                break
            frames += 1
            total += n
            sha.update(payload)
            held += head + payload
            if frames % args.batch == 0:
                if frames == args.batch and cid <= len(args.tail):
                    held += bytes.fromhex(args.tail[cid - 1])
                tls.write(held)
                held = b""
        if args.close_after is not None:
            tls.close_notify()
            time.sleep(0.2)
    except OSError:
        pass
    say("conn %d frames %d bytes %d sha %s end %s" % (cid, frames, total, sha.hexdigest(), tls.end))
    sock.close()


def server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # Some builds ignore a bare end by default and read it as close_notify;
    # the report must tell the two apart.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    ctx.load_cert_chain(args.chain, args.key)
    if args.cafile:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.cafile)
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(args.conns)
    lsock.settimeout(30)
    say(str(lsock.getsockname()[1]))
    threads = []
    for cid in range(1, args.conns + 1):
        try:
            sock, _ = lsock.accept()
        except OSError:
            break
        sock.settimeout(30)
        t = threading.Thread(target=serve, args=(cid, sock, ctx, args))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


def client(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(args.cafile)
    sock = socket.create_connection(("127.0.0.1", args.port), 30)
    tls = Tls(sock, ctx, False, args.hostname)
    try:
        tls.handshake()
        for n in args.sizes:
            data = pattern(n)
            tls.write(struct.pack(">I", n) + data)
            head = tls.exact(4)
            if head is None or struct.unpack(">I", head)[0] != n:
                say("fail header %s for %d" % (head.hex() if head else "none", n))
                return
            if n and tls.exact(n) != data:
                say("fail payload of %d" % n)
                return
        say("ok %d" % len(args.sizes))
        tls.close_notify()
    except (ssl.SSLError, EOFError, OSError) as e:
        say("fail %s" % e)
    finally:
        sock.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("server")
    s.add_argument("chain")
    s.add_argument("key")
    s.add_argument("--conns", type=int, default=1)
    s.add_argument("--max", type=int, default=8 * 1024 * 1024)
    s.add_argument("--cafile")
    s.add_argument("--close-after", type=int)
    s.add_argument("--gate", action="store_true")
    s.add_argument("--batch", type=int, default=1)
    s.add_argument("--hold", action="store_true")
    s.add_argument("--late-finish", type=float, default=0.0)
    s.add_argument("--tail", action="append", default=[])
    c = sub.add_parser("client")
    c.add_argument("port", type=int)
    c.add_argument("cafile")
    c.add_argument("hostname")
    c.add_argument("sizes", type=int, nargs="*")
    args = ap.parse_args()
    server(args) if args.mode == "server" else client(args)


if __name__ == "__main__":
    sys.exit(main())
