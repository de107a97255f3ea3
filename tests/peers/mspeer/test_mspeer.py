"""The test message server against raw sockets of the test: every expected
byte is typed here by hand, apart from mswire's own tables."""
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import mswire as w  # noqa: E402
import peerkit  # noqa: E402


class Peer(peerkit.PeerChild):
    """The peer as a child process, driven by JSON lines."""

    def __init__(self, *args):
        super().__init__(os.path.join(HERE, "mspeer.py"), *args)

    def expect(self, timeout_ms=5000, **match):
        return super().expect(timeout_ms, **match)


def Client(peer, family="tcp4", port=None):
    return peerkit.FramedClient.tcp(port or peer.ready[family], family)


EYE = b"**MESSAGE**\x00"
EYE_E = bytes.fromhex("5c5cd4c5e2e2c1c7c55c5c00")


def hdr4(version=4, mserrno=0, toname=b"-", msgtypes=0, domain=0, support=0, key=bytes(8), msflag=0, msiflag=0,
         fromname=b"-", servno=0, eye=EYE, pad=b" "):
    """A version-4 header typed field by field at its offsets."""
    b = bytearray(110)
    b[0:12] = eye
    b[12] = version
    b[13] = mserrno & 0xFF
    b[14:54] = toname.ljust(40, pad)
    b[54] = msgtypes
    b[55] = 0
    b[56] = domain
    b[57] = support
    b[58:66] = key
    b[66] = msflag
    b[67] = msiflag
    b[68:108] = fromname.ljust(40, pad)
    b[108:110] = bytes([servno >> 8, servno & 0xFF])
    return bytes(b)


def hdr3(mserrno=0, toname=b"-", msgtypes=0, key=bytes(8), msflag=0, msiflag=0, fromname=b"-", servno=0):
    """A version-3 header (70 bytes) typed at its offsets."""
    b = bytearray(70)
    b[0:12] = EYE
    b[12] = 3
    b[13] = mserrno & 0xFF
    b[14:34] = toname.ljust(20)
    b[34] = msgtypes
    b[38:46] = key
    b[46] = msflag
    b[47] = msiflag
    b[48:68] = fromname.ljust(20)
    b[68:70] = bytes([servno >> 8, servno & 0xFF])
    return bytes(b)


def login(name=b"-", msgtypes=0, version=4, iflag=8):
    return hdr4(version=version, msgtypes=msgtypes, msflag=2, msiflag=iflag, fromname=name)


class PeerTest(unittest.TestCase):
    args = ()

    def setUp(self):
        self.peer = Peer(*self.args)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.peer.close()

    def client(self, family="tcp4", port=None):
        c = Client(self.peer, family, port)
        self.clients.append(c)
        return c

    def conn_of(self, client):
        """The peer's number of the newest connection, once it was accepted."""
        return self.peer.expect(kind="accept")["conn"]


class TransportTest(PeerTest):
    def test_ebcdic_eyecatcher_against_cp500_and_iconv(self):
        want = bytes.fromhex("5c5cd4c5e2e2c1c7c55c5c")
        self.assertEqual("**MESSAGE**".encode("cp500"), want)
        iconv = subprocess.run(["iconv", "-t", "IBM500"], input=b"**MESSAGE**", capture_output=True, check=True)
        self.assertEqual(iconv.stdout, want)
        self.assertEqual(w.EYE_EBCDIC, want + b"\x00")
        self.assertEqual(w.EYE_ASCII, b"**MESSAGE**\x00")

    def test_ready_line_and_both_families(self):
        self.assertEqual(self.peer.ready["event"], "ready")
        self.assertGreater(self.peer.ready["tcp4"], 0)
        self.assertGreater(self.peer.ready["tcp6"], 0)
        for family, addr in (("tcp4", "127.0.0.1"), ("tcp6", "::1")):
            c = self.client(family)
            c.send(b"NI_PING\x00")
            self.assertEqual(c.recv(), b"NI_PONG\x00")
            rec = self.peer.expect(kind="accept", family=family)
            self.assertEqual(rec["peer"], addr)
            rec = self.peer.expect(kind="probe", dir="in", probe="NI_PING", conn=rec["conn"])
            self.assertEqual(rec["hex"], "4e495f50494e4700")
            self.peer.expect(kind="probe", dir="out", probe="NI_PONG", conn=rec["conn"])

    def test_pong_off_and_niping(self):
        self.peer.ok("set", pong=False)
        c = self.client()
        c.send(b"NI_PING\x00")
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)
        self.peer.ok("niping")
        self.assertEqual(c.recv(), b"NI_PING\x00")
        c.send(b"NI_PONG\x00")
        self.peer.expect(kind="probe", dir="in", probe="NI_PONG")

    def test_many_connections_at_once_and_in_turn(self):
        self.peer.ok("on", match={"msflag": 2}, reply={"text": "answer"})
        clients = [self.client("tcp4" if i % 2 else "tcp6") for i in range(6)]
        for i, c in enumerate(clients):
            c.send(hdr4(msflag=2, msiflag=1, toname=b"MSG_SERVER", key=bytes([i]) * 8, fromname=b"C%d" % i))
        for i, c in enumerate(clients):
            got = c.recv()
            self.assertEqual(got[58:66], bytes([i]) * 8)
            self.assertEqual(got[14:54], (b"C%d" % i).ljust(40))
            self.assertEqual(got[110:], b"answer")
        for c in clients:
            c.close()
        for i in range(4):
            c = self.client()
            c.send(hdr4(msflag=2, msiflag=1, toname=b"MSG_SERVER"))
            self.assertEqual(c.recv()[110:], b"answer")
            c.close()
        conns = self.peer.ok("conns")["conns"]
        self.assertEqual(len(conns), 10)

    def test_unknown_command_and_bad_json_keep_it_running(self):
        self.assertIn("unknown command", self.peer("nope")["error"])
        self.peer.p.stdin.write("{not json\n")
        self.peer.p.stdin.flush()
        self.assertFalse(json.loads(self.peer.p.stdout.readline())["ok"])
        self.assertTrue(self.peer("set", pong=True)["ok"])
        self.assertFalse(self.peer("set", no_such=1)["ok"])


class HeaderTest(PeerTest):
    def test_version4_header_decoded_field_by_field(self):
        c = self.client()
        msg = hdr4(mserrno=-13, toname=b"MSG_SERVER", msgtypes=0x81, domain=2, support=1,
                   key=bytes.fromhex("0102030405060708"), msflag=2, msiflag=1, fromname=b"APP1", servno=0xC351)
        c.send(msg + b"\x21\x00\x01\x03xyz")
        rec = self.peer.expect(kind="msg")
        want = {"version": 4, "layout": 4, "hdr_len": 110, "eyecatcher": "ascii", "mserrno": -13,
                "toname": "MSG_SERVER" + " " * 30, "to": "MSG_SERVER", "msgtypes": 0x81, "reserved": 0,
                "domain": 2, "support_mask": 1, "mskey": "0102030405060708", "msflag": 2, "msiflag": 1,
                "msflag_name": "MS_REQUEST", "msiflag_name": "MS_SEND_NAME", "fromname": "APP1" + " " * 36,
                "from": "APP1", "servno": 50001, "data_len": 7, "data_hex": "2100010378797a",
                "opcode": 0x21, "retcode": 0, "op_version": 1, "charset": 3, "len": 117, "dir": "in"}
        want["data_hex"] = "210001" + "03" + "78797a"
        for key, value in want.items():
            self.assertEqual(rec[key], value, key)
        self.assertEqual(rec["hex"], (msg + b"\x21\x00\x01\x03xyz").hex())

    def test_version3_and_version2_layouts(self):
        c = self.client()
        v3 = hdr3(mserrno=-28, toname=b"MSG_SERVER", msgtypes=2, key=b"KEYKEY01", msflag=3, msiflag=3,
                  fromname=b"OLDAPP", servno=3300)
        c.send(v3 + b"data")
        rec = self.peer.expect(kind="msg")
        self.assertEqual((rec["layout"], rec["hdr_len"], rec["mserrno"], rec["to"], rec["msgtypes"]),
                         (3, 70, -28, "MSG_SERVER", 2))
        self.assertEqual((rec["mskey"], rec["msflag"], rec["msiflag"], rec["from"], rec["servno"]),
                         (b"KEYKEY01".hex(), 3, 3, "OLDAPP", 3300))
        self.assertEqual(rec["toname"], "MSG_SERVER" + " " * 10)
        self.assertEqual((rec["data_len"], rec["v3_pad"]), (4, "000000"))
        # Version 2: the version-3 offsets, the service text at 88..107, data at 228.
        v2 = bytearray(228)
        v2[0:68] = v3[0:68]
        v2[12] = 2
        v2[88:108] = b"vungw00".ljust(20, b"\x00")
        c.send(bytes(v2) + b"tail")
        rec = self.peer.expect(kind="msg", version=2)
        self.assertEqual((rec["layout"], rec["hdr_len"], rec["from"], rec["service"], rec["data_len"]),
                         (2, 228, "OLDAPP", "vungw00", 4))
        self.assertNotIn("servno", rec)
        # Shorter than its header: a short message, no fields.
        c.send(v3[:69])
        rec = self.peer.expect(kind="short")
        self.assertTrue(rec["hdr_incomplete"])
        self.assertNotIn("msflag", rec)

    def test_ebcdic_header_read_through_cp500(self):
        c = self.client()
        b = bytearray(hdr4(msflag=1, msiflag=1, eye=EYE_E))
        b[14:54] = bytes.fromhex("d4e2c76de2c5d9e5c5d9") + b"\x40" * 30  # "MSG_SERVER" in EBCDIC
        b[68:108] = bytes.fromhex("c1d7d7f1") + b"\x40" * 36  # "APP1"
        c.send(bytes(b))
        rec = self.peer.expect(kind="msg")
        self.assertEqual((rec["eyecatcher"], rec["to"], rec["from"]), ("ebcdic", "MSG_SERVER", "APP1"))
        # EBCDIC eyecatcher with 7-bit fields: the fields read as EBCDIC.
        c.send(hdr4(msflag=1, msiflag=1, eye=EYE_E, fromname=b"APP1"))
        rec = self.peer.expect(kind="msg")
        self.assertEqual(rec["eyecatcher"], "ebcdic")
        self.assertNotEqual(rec["from"], "APP1")

    def test_messages_without_eyecatcher(self):
        c = self.client()
        c.send(b"\x01\x02\x03")
        self.assertEqual(self.peer.expect(kind="short")["len"], 3)
        c.send(bytes(range(20)))
        self.assertEqual(self.peer.expect(kind="short")["hex"], bytes(range(20)).hex())
        c.send(bytes(200))
        self.assertEqual(self.peer.expect(kind="raw")["len"], 200)


class SendTest(PeerTest):
    def test_send_defaults_and_every_field(self):
        c = self.client()
        self.conn_of(c)
        self.peer.ok("send", text="hello")
        self.assertEqual(c.recv(), hdr4(msflag=1, msiflag=1, fromname=b"MSG_SERVER", toname=b"") + b"hello")
        self.peer.ok("send", version=4, mserrno=-14, toname="APP1", msgtypes=5, domain=1, support_mask=1,
                     mskey="a1a2a3a4a5a6a7a8", msflag=3, msiflag=14, fromname="OTHER", servno=65535,
                     data="00ff")
        self.assertEqual(c.recv(), hdr4(mserrno=-14, toname=b"APP1", msgtypes=5, domain=1, support=1,
                                        key=bytes.fromhex("a1a2a3a4a5a6a7a8"), msflag=3, msiflag=14,
                                        fromname=b"OTHER", servno=65535) + b"\x00\xff")
        out = self.peer.expect(dir="out", kind="msg", mserrno=-14)
        self.assertEqual((out["to"], out["servno"], out["data_hex"]), ("APP1", 65535, "00ff"))

    def test_send_older_layouts_and_ebcdic(self):
        c = self.client()
        self.conn_of(c)
        self.peer.ok("send", version=3, toname="APPLICATION_SERVER_NAME_LONG", mskey="0102030405060708",
                     msflag=3, msiflag=1, fromname="MSG_SERVER", servno=258, fill=3)
        self.assertEqual(c.recv(), hdr3(toname=b"APPLICATION_SERVER_N", key=bytes(range(1, 9)), msflag=3,
                                        msiflag=1, fromname=b"MSG_SERVER", servno=258) + b"\x00\x01\x02")
        self.peer.ok("send", version=2, toname="APP1", msflag=1, msiflag=1, service="vungw00")
        got = c.recv()
        self.assertEqual(len(got), 228)
        self.assertEqual(got[12], 2)
        self.assertEqual(got[14:34], b"APP1".ljust(20))
        self.assertEqual(got[48:68], b"MSG_SERVER".ljust(20))
        self.assertEqual(got[88:108], b"vungw00".ljust(20))
        self.peer.ok("send", ebcdic=True, toname="APP1", msflag=1, msiflag=1)
        got = c.recv()
        self.assertEqual(got[0:12], EYE_E)
        self.assertEqual(got[14:18], bytes.fromhex("c1d7d7f1"))
        self.assertEqual(got[18:54], b"\x40" * 36)
        self.assertEqual(got[68:78], bytes.fromhex("d4e2c76de2c5d9e5c5d9"))
        self.peer.ok("send", eyecatcher="ebcdic", toname="APP1", msflag=1, msiflag=1)
        got = c.recv()
        self.assertEqual((got[0:12], got[14:18]), (EYE_E, b"APP1"))

    def test_raw_and_admin_opcode_head(self):
        c = self.client()
        self.conn_of(c)
        self.peer.ok("send", raw="0102")
        self.assertEqual(c.recv(), b"\x01\x02")
        self.peer.ok("send", opcode=5, retcode=0, op_version=3, charset=3, body="aabb")
        self.assertEqual(c.recv()[110:], bytes([5, 0, 3, 3, 0xAA, 0xBB]))

    def test_never_msiflag_2_toward_type_mask_0(self):
        c = self.client()
        self.conn_of(c)
        res = self.peer("send", msiflag=2, msgtypes=1)
        self.assertFalse(res["ok"])
        self.assertIn("type mask", res["error"])
        c.send(login(b"APP1", msgtypes=0))
        self.peer.expect(login=True)
        self.assertFalse(self.peer("send", msiflag=2, msgtypes=1)["ok"])
        self.peer.ok("client", msgtypes=1)
        self.peer.ok("send", msiflag=2, msgtypes=2)
        self.assertEqual(c.recv()[54], 2)
        # A rule that would do it is refused and recorded.
        self.peer.ok("client", msgtypes=0)
        self.peer.ok("on", match={"msflag": 1}, reply={"msiflag": 2})
        c.send(hdr4(msflag=1, msiflag=1, toname=b"MSG_SERVER"))
        self.assertIn("type mask", self.peer.expect(kind="refused")["error"])

    def test_two_messages_in_one_write(self):
        c = self.client()
        self.conn_of(c)
        self.peer.ok("send", coalesce=True, messages=[{"text": "one"}, {"text": "two"}])
        c.s.settimeout(5)
        wire = c.exact(2 * (4 + 113))
        self.assertEqual(wire[4 + 110:4 + 113], b"one")
        self.assertEqual(wire[-3:], b"two")
        # Both records exist before the write: no wait.
        recs = self.peer.ok("records", match={"dir": "out", "kind": "msg"})["records"]
        self.assertEqual([bytes.fromhex(r["hex"])[-3:] for r in recs], [b"one", b"two"])


class RuleTest(PeerTest):
    def test_rule_answers_from_the_request_count_and_order(self):
        self.peer.ok("on", match={"msflag": 2, "opcode": 33}, count=1, reply={"retcode": 19})
        self.peer.ok("on", match={"msflag": 2}, reply={})
        c = self.client()
        req = hdr4(toname=b"MSG_SERVER", key=b"K" * 8, msflag=2, msiflag=1, fromname=b"-", domain=1)
        c.send(req + bytes([33, 0, 1, 0]))
        self.assertEqual(c.recv(), hdr4(toname=b"-", key=b"K" * 8, msflag=3, msiflag=1, domain=1,
                                        fromname=b"MSG_SERVER") + bytes([33, 19, 1, 0]))
        c.send(req + bytes([33, 0, 1, 0]))
        self.assertEqual(c.recv()[110:], bytes([33, 0, 1, 0]))
        rules = self.peer.ok("rules")["rules"]
        self.assertEqual(len(rules), 1)

    def test_late_twice_and_previous_replies(self):
        self.peer.ok("on", match={"opcode": 1}, delay_ms=300, reply={})
        self.peer.ok("on", match={"opcode": 2}, reply={"repeat": 2})
        self.peer.ok("on", match={"opcode": 3}, previous=True, reply={})
        c = self.client()
        req = hdr4(toname=b"MSG_SERVER", msflag=2, msiflag=1)
        t0 = time.monotonic()
        c.send(req + bytes([1, 0, 1, 0]))
        c.send(req + bytes([2, 0, 1, 0]))
        self.assertEqual(c.recv()[110], 1)
        self.assertGreater(time.monotonic() - t0, 0.25)
        self.assertEqual(c.recv()[110], 2)
        self.assertEqual(c.recv()[110], 2)
        c.send(req + bytes([3, 0, 1, 0]) + b"first")
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)
        c.send(req + bytes([3, 0, 1, 0]) + b"second")
        self.assertEqual(c.recv()[110:], bytes([3, 0, 1, 0]))
        self.assertEqual(self.peer.expect(dir="in", opcode=3)["data_hex"][8:], b"first".hex())

    def test_reply_sequences_wakeups_and_close(self):
        self.peer.ok("on", match={"msflag": 2}, reply=[{"wakeup": 3}, {"wakeup": 3}, {"mserrno": -14},
                                                          {"close": "fin"}])
        c = self.client()
        c.send(hdr4(toname=b"MSG_SERVER", msflag=2, msiflag=1) + bytes(4))
        self.assertEqual(c.recv(), bytes(3))
        self.assertEqual(c.recv(), bytes(3))
        self.assertEqual(c.recv()[13], 0xF2)
        self.assertEqual(c.rest(), b"")
        self.assertEqual(self.peer.expect(kind="close")["how"], "fin")

    def test_records_expect_and_forget(self):
        c = self.client()
        for i in range(3):
            c.send(hdr4(msflag=1, msiflag=1, key=bytes([i]) * 8))
        first = self.peer.expect(kind="msg")
        self.assertEqual(first["mskey"], "00" * 8)
        # The peer reads the three as they come: count once the last is in.
        self.peer.expect(kind="msg", mskey="02" * 8)
        self.assertEqual(len(self.peer.ok("records", match={"kind": "msg"})["records"]), 3)
        self.peer.expect(kind="msg", mskey="01" * 8)
        nxt = self.peer.ok("forget")["next"]
        self.assertFalse(self.peer("expect", match={"kind": "msg"}, timeout_ms=100)["ok"])
        c.send(hdr4(msflag=1, msiflag=1))
        self.assertGreaterEqual(self.peer.expect(kind="msg")["seq"], nxt)
        self.assertEqual(len(self.peer.ok("records", since=nxt, match={"kind": "msg"})["records"]), 1)
        self.assertEqual(len(self.peer.ok("records", match={"len": {"ge": 110, "le": 110}})["records"]), 4)


class FaultTest(PeerTest):
    def connected(self):
        c = self.client()
        return c, self.conn_of(c)

    def test_drip_in_pieces(self):
        c, _ = self.connected()
        self.peer.ok("send", fill=40, split=10, pause_ms=150)
        c.s.settimeout(5)
        t0 = time.monotonic()
        first = c.s.recv(65536)
        self.assertLessEqual(len(first), 10)
        got = first + c.exact(154 - len(first))
        self.assertGreater(time.monotonic() - t0, 1.0)  # 15 pauses of 150 ms
        self.assertEqual(got[:4], bytes([0, 0, 0, 150]))
        self.peer.ok("send", text="x", split=[5, 100], pause_ms=200)
        self.assertEqual(len(c.recv()), 111)

    def test_lying_and_large_lengths(self):
        c, _ = self.connected()
        self.peer.ok("send", ni_len=40000)
        c.s.settimeout(5)
        self.assertEqual(c.exact(4), bytes([0, 0, 0x9C, 0x40]))
        self.assertEqual(len(c.exact(110)), 110)
        for n in (32110, 32111):
            self.peer.ok("send", length=n)
            got = c.recv()
            self.assertEqual(len(got), n)
            self.assertEqual(got[:12], EYE)
        self.peer.ok("send", length=8 * 1024 * 1024 + 1)
        self.assertEqual(c.exact(4), bytes([0, 0x80, 0, 1]))
        c.close()
        rec = self.peer.expect(dir="out", len=8 * 1024 * 1024 + 1)
        self.assertTrue(rec["hex_cut"])

    def test_unframed_and_seeded_garbage(self):
        c, _ = self.connected()
        self.peer.ok("send", raw="41424344", unframed=True)
        c.s.settimeout(5)
        self.assertEqual(c.exact(4), b"ABCD")
        self.peer.ok("send", garbage=12, seed=7)
        one = c.recv()
        self.peer.ok("send", garbage=12, seed=7)
        self.assertEqual(c.recv(), one)
        rng = random.Random(7)
        self.assertEqual(one, bytes(rng.randrange(256) for _ in range(12)))
        self.assertEqual(self.peer.expect(dir="out", kind="garbage")["len"], 12)

    def test_close_fin_rst_and_after_k_bytes(self):
        c, _ = self.connected()
        self.assertTrue(self.peer.ok("close", how="fin")["done"])
        self.assertEqual(c.rest(), b"")
        c, _ = self.connected()
        self.peer.ok("close", how="rst")
        with self.assertRaises(ConnectionResetError):
            c.rest()
        c, _ = self.connected()
        self.peer.ok("send", text="whole")
        self.peer.ok("close", how="fin", after=50)
        self.peer.ok("send", text="cut")
        self.assertEqual(c.recv()[110:], b"whole")
        self.assertEqual(len(c.rest()), 50)
        self.assertEqual(self.peer.expect(dir="out", cut_after=50)["len"], 113)
        c, _ = self.connected()
        self.peer.ok("send", text="reset", after=20, close="rst")
        c.s.settimeout(5)
        got = b""
        with self.assertRaises(ConnectionResetError):
            while True:
                piece = c.s.recv(100)
                if not piece:
                    break
                got += piece
        self.assertLessEqual(len(got), 20)

    def test_hold_with_a_small_receive_buffer(self):
        c, conn = self.connected()
        self.peer.ok("set", quiet=True)
        self.peer.ok("hold", conn=conn, rcvbuf=4096)
        n = 50
        stream = (struct.pack(">I", 4000) + bytes(4000)) * n
        done = threading.Event()
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)

        def write():
            c.s.settimeout(120)
            c.s.sendall(stream)
            done.set()

        t = threading.Thread(target=write)
        t.start()
        self.assertFalse(done.wait(0.5))  # the peer reads nothing: the write blocks
        self.peer.ok("hold", conn=conn, on=False)
        self.assertTrue(done.wait(120))
        t.join()
        self.peer.expect(conn=conn, len=4000, seq={"ge": n}, timeout_ms=60000)
        self.assertEqual(len(self.peer.ok("records", match={"conn": conn, "len": 4000})["records"]), n)

    def test_second_listener_accepts_and_closes(self):
        ports = self.peer.ok("listen", mode="close")
        self.assertNotIn(ports["tcp4"], (0, self.peer.ready["tcp4"]))
        c = self.client(port=ports["tcp4"])
        self.assertEqual(c.rest(), b"")
        rec = self.peer.expect(kind="accept", listener=ports["tcp4"])
        self.assertEqual(rec["mode"], "close")
        c = self.client("tcp6", port=ports["tcp6"])
        self.assertEqual(c.rest(), b"")
        ports = self.peer.ok("listen", mode="rst")
        # On a busy machine the reset can arrive before the connect call has returned.
        with self.assertRaises(ConnectionResetError):
            self.client(port=ports["tcp4"]).rest()


def opreq(opcode, body=b"", version=1, charset=0, msflag=2, key=bytes(8), fromname=b"-"):
    """An admin-opcode request to "MSG_SERVER": header and head typed by hand."""
    return hdr4(toname=b"MSG_SERVER", key=key, msflag=msflag, msiflag=1, fromname=fromname) + \
        bytes([opcode, 0, version, charset]) + body


def relinfo(release=b"753", nums=(1, 2, 3), subsystem=None):
    """The release information request typed by its table: 70 bytes, 74 with a subsystem number."""
    b = bytearray(70)
    b[0:4] = bytes([67, 0, 1, 0])
    b[44:48] = bytes([0, 0, 0, 7])
    b[48:48 + len(release)] = release
    b[58:70] = struct.pack(">iiI", *nums)
    if subsystem is not None:
        b += struct.pack(">i", subsystem)
    return bytes(b)


class LoginScenarioTest(PeerTest):
    args = ("--serve",)

    def logged_in(self, name=b"-", msgtypes=0, login_version=4, **rule):
        """A client that sent its login (version 4 or 3), after the rule for it."""
        if rule:
            self.peer.ok("login", **rule)
        c = self.client()
        c.send(login(name, msgtypes) if login_version == 4 else hdr3(msflag=2, msiflag=8, fromname=name,
                                                                       msgtypes=msgtypes))
        return c

    def test_a_version4_reply_with_support_mask(self):
        for mask in (1, 0):
            self.peer.ok("set", support_mask=mask)
            c = self.logged_in(b"APP1", msgtypes=1)
            self.assertEqual(c.recv(), hdr4(toname=b"APP1", msflag=3, msiflag=8, support=mask,
                                            fromname=b"MSG_SERVER"))
            rec = self.peer.expect(login=True)
            self.assertEqual((rec["from"], rec["msgtypes"], rec["msflag"], rec["msiflag"]), ("APP1", 1, 2, 8))

    def test_b_version3_reply_and_later_frames_checked(self):
        c = self.logged_in()
        self.assertEqual(len(c.recv()), 110)
        c2 = self.logged_in(version=3, count=1)
        self.assertEqual(c2.recv(), hdr3(toname=b"-", msflag=3, msiflag=8, fromname=b"MSG_SERVER"))
        c2.send(hdr3(toname=b"MSG_SERVER", msflag=1, msiflag=1) + bytes([64, 0, 1, 0]))
        self.assertTrue(self.peer.expect(kind="msg", opcode=64)["version_ok"])
        c2.send(hdr4(toname=b"MSG_SERVER", msflag=1, msiflag=1) + bytes([64, 0, 1, 0]))
        rec = self.peer.expect(kind="msg", opcode=64)
        self.assertEqual((rec["layout"], rec["version_ok"]), (4, False))

    def test_c_wrong_version_once_then_version3(self):
        self.peer.ok("login", mserrno=-12, count=1)
        c = self.logged_in()
        got = c.recv()
        self.assertEqual(got[13], 0xF4)
        c2 = self.logged_in(login_version=3)
        self.assertEqual(len(c2.recv()), 70)
        self.assertEqual(len(self.peer.ok("records", match={"login": True})["records"]), 2)

    def test_d_close_without_reply_then_old_login_unanswered(self):
        self.peer.ok("login", close="fin", count=1)
        c = self.logged_in()
        self.assertEqual(c.rest(), b"")
        c2 = self.client()
        c2.send(hdr3(msiflag=3, fromname=b"-"))
        rec = self.peer.expect(kind="msg", msiflag=3)
        self.assertEqual((rec["version"], rec["len"], rec["msflag"], rec["login"]), (3, 70, 0, True))
        with self.assertRaises(socket.timeout):
            c2.recv(timeout=0.3)
        self.assertEqual(self.peer.ok("conns")["conns"][-1]["version"], 3)

    def test_e_to_j_faulty_replies(self):
        cases = [
            ({"fromname": "MSG_SERVEX"}, lambda got: self.assertEqual(got[68:78], b"MSG_SERVEX")),
            ({"length": 60}, lambda got: self.assertEqual(got, hdr4(msflag=3, msiflag=8,
                                                                   fromname=b"MSG_SERVER")[:60])),
            ({"garbage": 12, "seed": 3}, lambda got: self.assertEqual(len(got), 12)),
            ({"mserrno": -20}, lambda got: self.assertEqual(got[13], 0xEC)),
        ]
        for rule, check in cases:
            c = self.logged_in(count=1, **rule)
            check(c.recv())
        c = self.logged_in(ignore=True, count=1)
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)
        c = self.logged_in(after=50, close="fin", count=1)
        self.assertEqual(len(c.rest()), 50)


class ExchangeScenarioTest(PeerTest):
    args = ("--serve",)

    def test_release_information(self):
        c = self.client()
        c.send(opreq(67, relinfo()[4:]))
        self.assertEqual(c.recv()[110:], bytes([67, 0, 1, 0]) + relinfo()[4:])
        rec = self.peer.expect(kind="msg", dir="in", opcode=67)
        self.assertEqual((rec["property"], rec["release"], rec["rel_num1"], rec["rel_num3"]), (7, "753", 1, 3))
        self.assertNotIn("subsystem", rec)
        for retcode in (0, 29, 33):
            self.peer.ok("set", relinfo={"retcode": retcode, "subsystem": 4242})
            c.send(opreq(67, relinfo(subsystem=17)[4:]))
            got = c.recv()[110:]
            self.assertEqual((len(got), got[1], got[70:74]), (74, retcode, struct.pack(">i", 4242)))
        self.assertEqual(self.peer.expect(kind="msg", dir="in", opcode=67, subsystem=17)["len"], 184)
        self.peer.ok("set", relinfo={"retcode": 0, "data_length": 48})
        c.send(opreq(67, relinfo(subsystem=17)[4:]))
        self.assertEqual(len(c.recv()), 110 + 48)

    def test_opcodes_known_unknown_and_one_way(self):
        c = self.client()
        for op, retcode in ((33, 0), (1, 0), (64, 0), (6, 0), (99, 1), (72, 1)):
            c.send(opreq(op, version=4, charset=3, key=b"KEY-%04d" % op))
            got = c.recv()
            self.assertEqual(got[110:], bytes([op, retcode, 4, 3]))
            self.assertEqual(got[58:66], b"KEY-%04d" % op)
            self.assertEqual((got[66], got[67]), (3, 1))
        self.peer.ok("set", opcodes={"78": {"retcode": 0, "body": "0102"}})
        c.send(opreq(78))
        self.assertEqual(c.recv()[110:], bytes([78, 0, 1, 0, 1, 2]))
        c.send(opreq(64, msflag=1))
        self.peer.expect(kind="msg", opcode=64, msflag=1)
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)

    def test_stale_short_wakeups_and_shutdown_by_rules(self):
        self.peer.ok("on", match={"opcode": 33}, count=1,
                     reply=[{"auto": True, "opcode": 68}, {"wakeup": 3}, {"auto": True}, {"raw": "2100"},
                            {"mserrno": -14}])
        c = self.client()
        c.send(opreq(33))
        self.assertEqual(c.recv()[110:114], bytes([68, 0, 1, 0]))
        self.assertEqual(c.recv(), bytes(3))
        self.assertEqual(c.recv()[110:], bytes([33, 0, 1, 0]))
        self.assertEqual(c.recv(), b"\x21\x00")
        self.assertEqual(c.recv()[13], 0xF2)

    def test_change_ip_decoded(self):
        c = self.client()
        body = bytes([192, 168, 0, 7]) + bytes(10) + b"\xff\xff" + bytes([192, 168, 0, 7])
        c.send(opreq(6, body, version=2))
        rec = self.peer.expect(kind="msg", dir="in", opcode=6)
        self.assertEqual((rec["ipv4"], rec["ipv6"]), ("192.168.0.7", "::ffff:c0a8:7"))

    def test_ack_and_taker(self):
        c = self.client()
        c.send(login(b"APP1", msgtypes=1))
        c.recv()
        c.send(hdr4(msgtypes=1, msflag=1, msiflag=14, fromname=b"APP1") + b"all")
        self.assertEqual(c.recv(), hdr4(toname=b"APP1", msflag=3, msiflag=14, key=b"ACK-KEY0",
                                        fromname=b"MSG_SERVER"))
        self.peer.ok("set", ack={"mserrno": -27})
        c.send(hdr4(msgtypes=1, msflag=1, msiflag=14, fromname=b"APP1"))
        self.assertEqual(c.recv()[13], 0xE5)
        c.send(hdr4(msgtypes=1, msflag=2, msiflag=7, key=b"ONCEONCE", fromname=b"APP1") + b"job")
        got = c.recv()
        self.assertEqual((got[58:66], got[67], got[68:108]), (b"ONCEONCE", 7, b"appsrv01_TST_00".ljust(40)))
        c.send(hdr4(msgtypes=1, msflag=1, msiflag=7, fromname=b"APP1"))
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)


def entry160(name, host, serv, types, ip4, port, state, sysservice):
    """A version-4 list entry typed by its table."""
    b = bytearray(160)
    b[0:40] = name.ljust(40)
    b[40:104] = host.ljust(64)
    b[104:124] = serv.ljust(20)
    b[124] = types
    b[125:141] = bytes(10) + b"\xff\xff" + bytes(ip4)
    b[141:145] = bytes(ip4)
    b[145:147] = struct.pack(">H", port)
    b[147] = state
    b[149:153] = sysservice
    return bytes(b)


class ListScenarioTest(PeerTest):
    args = ("--serve",)
    ONE = {"name": "srvA", "host": "hostA.test", "serv": "svcA", "msgtypes": 5, "ipv4": "10.0.0.1",
           "servno": 50000, "state": 2, "sysservice": (1 << 2) | (1 << 10)}

    def list_replies(self, c, key=b"LISTKEY1"):
        c.send(opreq(5, version=104, charset=3, key=key))
        out = []
        while True:
            got = c.recv()
            out.append(got)
            if got[13] != 0xE4:
                return out

    def test_entries_of_every_version(self):
        self.peer.ok("set", servers=[self.ONE])
        c = self.client()
        want = {
            4: entry160(b"srvA", b"hostA.test", b"svcA", 5, [10, 0, 0, 1], 50000, 2, bytes([4, 4, 0, 0])),
            3: entry160(b"srvA", b"hostA.test", b"svcA", 5, [10, 0, 0, 1], 50000, 2, bytes(4))[:148] + bytes(2),
            2: b"srvA".ljust(40) + b"hostA.test".ljust(32) + b"svcA".ljust(20) + bytes([5, 10, 0, 0, 1]) +
               struct.pack(">H", 50000) + bytes([2]) + bytes(15),
            1: b"srvA".ljust(20) + b"hostA.test".ljust(20) + b"svcA".ljust(20) + bytes([5, 10, 0, 0, 1]) +
               struct.pack(">H", 50000),
        }
        want[101] = want[1]
        for version, entry in want.items():
            self.peer.ok("set", list={"list_version": version})
            (got,) = self.list_replies(c)
            self.assertEqual(got[110:114], bytes([5, 0, version, 3]))
            self.assertEqual(got[114:], entry, version)
            self.assertEqual((got[58:66], got[66], got[67]), (b"LISTKEY1", 3, 1))
        for version in (0, 7):
            self.peer.ok("set", list={"list_version": version})
            (got,) = self.list_replies(c)
            self.assertEqual((got[112], len(got) - 114), (version, 160))
            self.assertEqual(got[114:], want[4])

    def test_continuations_versions_and_retcode(self):
        self.peer.ok("set", servers={"generate": 5}, list={"list_version": 3, "per_reply": 2, "retcode": 4})
        c = self.client()
        replies = self.list_replies(c)
        self.assertEqual([r[13] for r in replies], [0xE4, 0xE4, 0])
        self.assertEqual([(len(r) - 114) // 150 for r in replies], [2, 2, 1])
        self.assertEqual([r[111] for r in replies], [0, 0, 4])
        names = [w.parse_list_entry(3, r[114 + 150 * i:114 + 150 * (i + 1)])["name"]
                 for r in replies for i in range((len(r) - 114) // 150)]
        self.assertEqual(names, ["appsrv%05d_TST_%02d" % (i, i) for i in range(5)])
        self.peer.ok("set", list={"versions": [4, 0, 1], "per_reply": 1, "retcode": 0})
        replies = self.list_replies(c)
        self.assertEqual([(r[112], len(r) - 114) for r in replies], [(4, 160), (0, 160), (1, 67)])

    def test_thousand_entries_in_order(self):
        self.peer.ok("set", quiet=True, servers={"generate": 1000}, list={"per_reply": 300})
        c = self.client()
        replies = self.list_replies(c)
        self.assertEqual([(len(r) - 114) // 160 for r in replies], [300, 300, 300, 100])
        hosts = [w.parse_list_entry(4, r[114 + 160 * i:114 + 160 * (i + 1)])["host"]
                 for r in replies for i in range((len(r) - 114) // 160)]
        self.assertEqual(hosts, ["apphost%05d.test" % i for i in range(1000)])

    def test_endless_stream_and_close_within(self):
        self.peer.ok("set", servers={"generate": 1}, list={"endless": True})
        c = self.client()
        c.send(opreq(5, version=104, charset=3))
        for _ in range(5000):
            self.assertEqual(c.recv()[13], 0xE4)
        c.close()
        self.peer.ok("set", list={"endless": False, "close_after": 200, "close_reply": 1, "per_reply": 1},
                     servers={"generate": 3})
        c = self.client()
        c.send(opreq(5, version=104, charset=3))
        self.assertEqual(len(c.recv()), 110 + 4 + 160)
        self.assertEqual(len(c.rest()), 200)

    def test_mode_minus_9_and_clientinfo(self):
        self.peer.ok("set", list={"mode": "-9"}, servers={"generate": 3})
        c = self.client()
        c.send(login(b"-"))
        c.recv()
        c.send(opreq(5, version=104, charset=3))
        self.assertEqual(c.recv()[13], 0xF7)
        c.send(hdr4(toname=b"clientinfo", msflag=1, msiflag=1))
        got = c.recv()
        self.assertEqual((got[14:15], got[66], got[67], got[68:78]), (b"-", 1, 1, b"clientinfo"))
        self.assertEqual(len(got), 110 + 3 * 67)
        self.assertEqual(w.parse_list_entry(1, got[110 + 67:110 + 134])["host"], "apphost00001.test")


class AdminScenarioTest(PeerTest):
    args = ("--serve",)

    @staticmethod
    def block(records):
        """An admin request block typed by hand: header, AD_SELFIDENT, then the records."""
        recs = [bytes([60, 0, 0, 0]) + b" " * 19 + bytes(16) + b" " * 8 + bytes(57)] + records
        return b"AD-EYECATCH\x00" + bytes([1, 1]) + b"        104" + b"%11d" % len(recs) + b"".join(recs)

    def test_profile_request_answered_under_its_key(self):
        self.peer.ok("set", admin={"profile": {"VUN_RELEASE": "793"}})
        c = self.client()
        req = self.block([bytes([1, 0, 0, 0]) + b"VUN_RELEASE".ljust(100)])
        c.send(hdr4(key=b"ADMKEY01", msflag=4, msiflag=5) + req)
        rec = self.peer.expect(kind="msg", dir="in", msflag=4)
        self.assertTrue(rec["ad_ok"])
        self.assertEqual((rec["ad_type"], rec["ad_count"], rec["ad_rec_size"]), (1, 2, 104))
        self.assertEqual([r["opcode"] for r in rec["ad_records"]], [60, 1])
        self.assertEqual(rec["ad_records"][1]["text"], "VUN_RELEASE")
        got = c.recv()
        self.assertEqual((got[58:66], got[66], got[67]), (b"ADMKEY01", 4, 5))
        blk = got[110:]
        self.assertEqual(blk[:36], b"AD-EYECATCH\x00" + bytes([1, 2]) + b"        104" + b"          1")
        self.assertEqual(blk[36:40], bytes([1, 0, 1, 0]))
        self.assertEqual(blk[40:], b"VUN_RELEASE=793".ljust(100))

    def test_block_the_oracle_cannot_read(self):
        c = self.client()
        c.send(hdr4(key=b"BADBLOCK", msflag=4, msiflag=5) + self.block([bytes([1, 0, 0, 0]) + b"\xdb\x00" * 50]))
        rec = self.peer.expect(kind="msg", dir="in", msflag=4)
        self.assertEqual((rec["ad_ok"], rec["ad_records"][1]["text"]), (False, None))
        got = c.recv()
        self.assertEqual((got[58:66], got[110 + 25:110 + 36]), (b"BADBLOCK", b"          0"))

    def test_configured_reply_records(self):
        self.peer.ok("set", admin={"records": [{"opcode": 79, "errno": 5, "text": "value"},
                                               {"opcode": 15, "hex": "0f0001" + "00" * 101}]})
        c = self.client()
        c.send(hdr4(msflag=4, msiflag=5) + self.block([bytes([79, 0, 0, 0]) + b"X".ljust(100)]))
        blk = c.recv()[110:]
        self.assertEqual(blk[25:36], b"          2")
        self.assertEqual(blk[36:140], bytes([79, 0, 1, 5]) + b"value".ljust(100))
        self.assertEqual(blk[140:144], bytes([15, 0, 1, 0]))


class RoadOpcodeTest(PeerTest):
    """The answers of msops.py, checked against the wire tables typed here."""
    args = ("--serve",)

    def ask(self, c, opcode, body, version=1, charset=0):
        c.send(opreq(opcode, body, version, charset))
        return c.recv()[110:]

    def test_logon_entry_and_refusal(self):
        c = self.client()
        req = struct.pack(">hH4sH", 2, 0, bytes(4), 1) + b"*" + bytes(6) + b"\xff\xff"
        got = self.ask(c, 44, req, 1, 3)
        self.assertEqual(got, bytes([44, 0, 1, 3]) + struct.pack(">hH", 2, 3200) + bytes([10, 0, 0, 1]) +
                         b"\x00\x01*" + b"\x00\x00" + b"\x00\x0eapphost01.test" + b"\x00\x00" + b"\xff\xff")
        self.peer.ok("set", logon={"entries": [{"name": "*", "ipv6": "fd00::1", "end_mark": False,
                                                 "lengths": [None, None, 300, None]}]})
        got = self.ask(c, 44, req, 1, 3)
        self.assertEqual(got[17:19], struct.pack(">H", 300))
        self.assertEqual(got[-18:], b"\x00\x10" + bytes([0xfd]) + bytes(14) + b"\x01")
        self.peer.ok("set", logon={"entries": [{"name": "*", "extra": "01020304"}]})
        got = self.ask(c, 44, req, 1, 3)
        self.assertEqual(got[-8:], b"\x00\x04\x01\x02\x03\x04\xff\xff")
        self.peer.ok("set", logon={"entries": [{"name": "*", "prot": [2, 3]}]})
        req20 = struct.pack(">hH4sH", 20, 0, bytes(4), 1) + b"*" + bytes(6) + b"\xff\xff"
        self.assertEqual(self.ask(c, 44, req20, 1, 3), bytes([44, 19, 1, 3]))

    def test_fqn_sid_dump_keys_and_names(self):
        c = self.client()
        req = bytearray(92)
        struct.pack_into(">I", req, 40, 10)
        req[44:50] = b"GROUP1"
        req[84] = 1
        req[88:90] = struct.pack(">H", 3299)
        got = self.ask(c, 68, bytes(req))
        self.assertEqual((got[90:92], got[92:94], got[94:96], got[96:]),
                         (bytes(2), struct.pack(">H", 3299), struct.pack(">H", 14), b"apphost01.test"))
        self.peer.ok("set", fqn={"hosts": {"GROUP2": "h\u00f4te-\u00fc.example"}})
        req[44:50] = b"GROUP2"
        got = self.ask(c, 68, bytes(req))
        self.assertEqual((got[94:96], got[96:]), (struct.pack(">H", 14), b"h\xf4te-\xfc.example"))
        self.assertEqual(self.ask(c, 78, bytes(8), 1, 3), bytes([78, 0, 1, 3]) + b"TST" + bytes(5))
        dump = bytearray(48)
        dump[0] = 2
        dump[4:6] = b"\xff\xff"
        dump[6:8] = struct.pack(">H", 31)
        self.assertEqual(self.ask(c, 30, bytes(dump), 1, 3)[4:],
                         b"GROUP=GROUP1|HOSTNAME=lbhost.test|PORT=3600|SNC=p:CN=lbhost")
        key = self.ask(c, 8, b"appsrv01_TST_00".ljust(40, b"\x00") + bytes(256), 1, 11)
        self.assertEqual((len(key), key[44:57]), (300, b"p:CN=appsrv01"))
        self.peer.ok("set", keys={"version": 1, "charset": 11})
        key = self.ask(c, 8, bytes(296), 1, 11)
        self.assertEqual(key[24:37], b"p:CN=appsrv01")
        key = self.ask(c, 9, bytes([10, 0, 0, 1, 14, 16]) + bytes(272), 2, 0)
        self.assertEqual((len(key), key[10:23]), (282, b"p:CN=appsrv01"))
        name = self.ask(c, 70, bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1]) + b"\x0e\x10" + bytes(5), 2, 0)
        self.assertEqual((name[2], name[22:26], name[26:]), (2, struct.pack(">i", 15), b"appsrv01_TST_00"))
        self.peer.ok("set", names={"version": 1})
        name = self.ask(c, 70, bytes([10, 0, 0, 1, 14, 16]) + bytes(17), 1, 0)
        self.assertEqual((name[2], name[10:14], name[14:]), (1, struct.pack(">i", 15), b"appsrv01_TST_00"))


class TlsTest(PeerTest):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        cert, key = os.path.join(self.tmp.name, "c.pem"), os.path.join(self.tmp.name, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=ms.test"],
                       check=True, capture_output=True, env=dict(os.environ, OPENSSL_CONF="/dev/null"))
        self.args = ("--serve", "--tls", cert, key)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def test_login_over_tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = self.client()
        c.s = ctx.wrap_socket(c.s, server_hostname="ms.test")
        c.send(login(b"APP1", msgtypes=1))
        self.assertEqual(c.recv(), hdr4(toname=b"APP1", msflag=3, msiflag=8, fromname=b"MSG_SERVER"))
        self.peer.expect(kind="tls")
        self.peer.ok("send", fill=20000, split=1000, pause_ms=1)
        self.assertEqual(len(c.recv()), 20110)
        c2 = self.client()
        c2.s.sendall(b"not a TLS hello")
        self.peer.expect(kind="tls_error")


class LifetimeTest(unittest.TestCase):
    def test_deadline_of_silence_ends_it(self):
        p = Peer("--deadline", "1")
        t0 = time.monotonic()
        c = Client(p)
        line = json.loads(p.p.stdout.readline())
        self.assertEqual(line["event"], "deadline")
        self.assertEqual(p.p.wait(5), 2)
        self.assertGreater(time.monotonic() - t0, 0.9)
        c.s.settimeout(5)
        self.assertIn(c.s.recv(10), (b"",))
        c.close()
        p.p.stdout.close()
        p.p.stdin.close()

    def test_end_of_input_ends_it(self):
        p = Peer()
        p.p.stdin.close()
        self.assertEqual(p.p.wait(5), 0)
        p.p.stdout.close()


if __name__ == "__main__":
    unittest.main()
