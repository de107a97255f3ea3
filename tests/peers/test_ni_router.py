"""Tests of the test router, driven by a client built from the wire tables."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import route_packet  # noqa: E402
from peerkit import recv_exact  # noqa: E402

PONG = b"NI_PONG\0"


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def read_framed(sock):
    head = recv_exact(sock, 4)
    return None if head is None else recv_exact(sock, struct.unpack(">I", head)[0])


def parse_rterr(msg):
    """Code, version byte and the error record's fields of an NI_RTERR."""
    assert msg[:9] == b"NI_RTERR\0", msg[:16]
    code, n = struct.unpack(">iI", msg[12:20])
    return code, msg[9], msg[20:20 + n], n, len(msg)


class Echo:
    """A target that echoes every byte and closes when its peer does."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    @staticmethod
    def echo(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)


class Router:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "ni_router.py")] + list(args),
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class RouterTest(unittest.TestCase):
    def setUp(self):
        self.routers = []
        self.echo = Echo()

    def tearDown(self):
        for r in self.routers:
            r.stop()
        self.echo.sock.close()

    def router(self, *args):
        r = Router(*args)
        self.routers.append(r)
        return r

    def connect(self, router, entries, taken=1, **kw):
        s = socket.create_connection(("127.0.0.1", router.port), timeout=5)
        s.sendall(framed(route_packet.encode(entries, taken=taken, **kw)))
        return s

    def test_one_router_pong_and_relay(self):
        r = self.router()
        with self.connect(r, [("127.0.0.1", str(r.port), ""), ("127.0.0.1", str(self.echo.port), "")]) as s:
            self.assertEqual(read_framed(s), PONG)
            s.sendall(b"hello through")
            self.assertEqual(recv_exact(s, 13), b"hello through")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(10), b"", "half-close passed on")

    def test_two_routers_chained_and_refusal_relayed(self):
        second = self.router()
        first = self.router()
        hops = [("127.0.0.1", str(first.port), ""), ("127.0.0.1", str(second.port), ""),
                ("127.0.0.1", str(self.echo.port), "")]
        with self.connect(first, hops) as s:
            self.assertEqual(read_framed(s), PONG)
            s.sendall(b"x" * 100000)
            self.assertEqual(recv_exact(s, 100000), b"x" * 100000)
        refusing = self.router("--mode", "rterr", "-92")
        hops[1] = ("127.0.0.1", str(refusing.port), "")
        with self.connect(first, hops) as s:
            code, version, _, _, _ = parse_rterr(read_framed(s))
            self.assertEqual((code, version), (-92, 40))

    def test_password_of_its_own_entry(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "packet")
            r = self.router("--password", "s3cret", "--record", rec)
            for pw, expect in (("s3cret", PONG), ("wrong", None)):
                hops = [("127.0.0.1", str(r.port), pw), ("127.0.0.1", str(self.echo.port), "")]
                with self.connect(r, hops) as s:
                    answer = read_framed(s)
                    if expect:
                        self.assertEqual(answer, expect)
                    else:
                        self.assertEqual(parse_rterr(answer)[0], -94)
            with open(rec, "rb") as f:
                recorded = route_packet.decode(f.read())
            self.assertEqual(recorded["entries"][0][2], "wrong")
            self.assertEqual((recorded["remaining"], recorded["offset"]), (1, recorded["starts"][1]))

    def test_rterr_forms(self):
        for args, version, first in ((["--mode", "rterr", "-94"], 40, b"*ERR*"),
                                     (["--ebcdic", "--version", "28", "--mode", "rterr", "-94"], 28,
                                      bytes([0x5C, 0xC5, 0xD9, 0xD9, 0x5C]))):
            r = self.router(*args)
            with self.connect(r, [("127.0.0.1", "1", ""), ("127.0.0.1", "2", "")]) as s:
                code, v, record, n, total = parse_rterr(read_framed(s))
                self.assertEqual((code, v), (-94, version))
                self.assertEqual(record[:5], first)
                self.assertLessEqual(n, 500)
                self.assertEqual(total, 24 + n)
                self.assertEqual(record.count(b"\0"), 21)

    def test_malformed_packets_refused(self):
        r = self.router()
        for name, data in route_packet.malformed():
            with socket.create_connection(("127.0.0.1", r.port), timeout=5) as s:
                s.sendall(framed(data))
                self.assertEqual(parse_rterr(read_framed(s))[0], -93, name)
        with self.connect(r, [("127.0.0.1", "1", "")], version=3) as s:
            self.assertEqual(parse_rterr(read_framed(s))[0], -96)

    def test_unreachable_next_hop(self):
        r = self.router()
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        with self.connect(r, [("127.0.0.1", str(r.port), ""), ("127.0.0.1", str(port), "")]) as s:
            self.assertEqual(parse_rterr(read_framed(s))[0], -92)

    def test_misbehaving_modes(self):
        hops = [("127.0.0.1", "1", ""), ("127.0.0.1", str(self.echo.port), "")]
        r = self.router("--mode", "close")
        with self.connect(r, hops) as s:
            self.assertEqual(s.recv(10), b"")
        r = self.router("--mode", "garbage")
        with self.connect(r, hops) as s:
            self.assertNotEqual(read_framed(s), PONG)
        r = self.router("--mode", "bad-rterr")
        with self.connect(r, hops) as s:
            code, _, _, n, total = parse_rterr(read_framed(s))
            self.assertGreater(20 + n, total)
        r = self.router("--mode", "huge")
        with self.connect(r, hops) as s:
            self.assertEqual(struct.unpack(">I", recv_exact(s, 4))[0], 0x7FFFFFF0)
        r = self.router("--mode", "silent")
        with self.connect(r, hops) as s:
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(10)


if __name__ == "__main__":
    unittest.main()
