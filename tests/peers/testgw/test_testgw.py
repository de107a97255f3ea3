"""The test gateway against raw sockets of the test: every expected byte is typed here by hand."""
import hashlib
import os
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
import gwwire as w  # noqa: E402
import peerkit  # noqa: E402
import testgw  # noqa: E402


class Gw(peerkit.PeerChild):
    """The gateway as a child process, driven by JSON lines."""

    def __init__(self, *args):
        super().__init__(os.path.join(HERE, "testgw.py"), *args)


def Client(gw, family="tcp4"):
    """A raw client socket that frames by hand."""
    if family == "uds":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(gw.ready["uds"])
        return peerkit.FramedClient(s)
    return peerkit.FramedClient.tcp(gw.ready[family], family)


# The 64-byte connect buffer of a normal client at 127.0.0.1 named ZADOVED on host "myhost",
# typed byte by byte.
CONNECT64 = bytes.fromhex(
    "02037f000001" "00000000"                   # version 2, type 3, 127.0.0.1, 4 zero
    "5a41444f564544000000"                      # "ZADOVED" and 3 zero (10..19)
    "31313030" "0000000000" "06"                # "1100", 5 zero, accept_info2 06
    "6d79686f73742020"                          # "myhost  "
    "5a41444f56454420" "2020202020202020"       # "ZADOVED ", 8 blanks
    "06" "cb" "ffff" "000000000000")            # version 6, accept_info CB, conn idx -1, 58..63
assert len(CONNECT64) == 64


def connect136(req_type=3, tp=b"ZADOVED", conv_id=b"        ", conn_idx=-1):
    b = bytearray(136)
    b[0] = 3
    b[1] = req_type
    b[10:10 + len(tp)] = tp
    b[20:24] = b"1100"
    b[29] = 0x06
    b[30:54] = b" " * 24
    b[30:34] = b"host"
    b[38:38 + min(8, len(tp))] = tp[:8]
    b[46:54] = conv_id
    b[54] = 6
    b[55] = 0xCB
    b[56:58] = struct.pack(">h", conn_idx)
    b[58:74] = bytes(15) + b"\x01"  # ::1
    return bytes(b)


def hdr80(fn, info=0, conv_id=b"        ", nparams=b"", info2=0, info3=0, vector=0, plen=0, version=6):
    """An 80-byte request header typed field by field."""
    b = bytearray(80)
    b[0] = version
    b[1] = fn
    b[2] = 2                   # protocol INT
    b[4:6] = b"\xff\xff"       # uid -1
    b[10] = info2
    b[16] = info3
    b[26:28] = struct.pack(">H", plen)
    b[30] = info
    b[31] = vector
    b[40:48] = conv_id
    b[48:48 + len(nparams)] = nparams
    b[76:78] = b"\xff\xff"
    b[78:80] = b"\xff\xff"
    return bytes(b)


def init_request(tp=b"SERVER", streaming=1, info3=0x80, root=bytes(range(16))):
    """INITIALIZE_CONVERSATION: 80-byte header and the 373-byte parameter block."""
    np = b"DEST    " + b"LU      " + tp.ljust(8, b" ")[:8] + b"I" + b"\x02"
    p = bytearray(373)
    p[32] = streaming
    p[33] = 1                                  # DT version
    p[34:42] = b"CPIC\x00\x00\x00\x00"
    p[42:58] = root
    p[58:74] = b"0123456789ABCDEF"
    p[74:78] = b"\x00\x00\x00\x01"
    p[249:261] = b"tester      "
    p[309:309 + len(tp)] = tp
    return hdr80(1, info=0x05, nparams=np, info3=info3, plen=373) + bytes(p)


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.gw = Gw("--uds", os.path.join(self.tmp.name, "gw.sock"))
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.gw.close()
        self.tmp.cleanup()

    def client(self, family="tcp4"):
        c = Client(self.gw, family)
        self.clients.append(c)
        return c

    def connected(self, family="tcp4", buf=CONNECT64, **answer):
        if answer:
            self.gw("connect", once=True, **answer)
        c = self.client(family)
        c.send(buf)
        return c, c.recv()

    # -- transport, framing and probes

    def test_ni_ping_is_answered_and_recorded_and_switchable(self):
        for family in ("tcp4", "tcp6", "uds"):
            c = self.client(family)
            c.send(b"NI_PING\x00")
            self.assertEqual(c.recv(), b"NI_PONG\x00")
            rec = self.gw.expect(kind="probe", dir="in", probe="NI_PING")
            self.assertEqual(rec["hex"], "4e495f50494e4700")
        self.gw("set", pong=False)
        c = self.client()
        c.send(b"NI_PING\x00")
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)

    def test_gateway_sends_ni_ping_and_records_the_pong(self):
        c, _ = self.connected()
        self.gw("niping", conn=self.gw.expect(kind="answer")["conn"])
        self.assertEqual(c.recv(), b"NI_PING\x00")
        c.send(b"NI_PONG\x00")
        self.gw.expect(kind="probe", dir="in", probe="NI_PONG")

    def test_fin_against_rst(self):
        c, _ = self.connected()
        self.gw("close", how="fin")
        self.assertEqual(c.s.recv(10), b"")
        c, _ = self.connected()
        self.gw("close", how="rst")
        with self.assertRaises(ConnectionResetError):
            c.s.recv(10)

    # -- connect handshake

    def test_connect64_decoded_and_answered_at_the_typed_offsets(self):
        c, ans = self.connected(version=5, accept_info=0x10, accept_info2=0x08, codepage="4103")
        rec = self.gw.expect(kind="connect")
        self.assertEqual((rec["cb_version"], rec["req_type"], rec["ip4"], rec["tp_z"], rec["codepage"]),
                         (2, 3, "127.0.0.1", "ZADOVED", "1100"))
        self.assertEqual((rec["host8"], rec["tp8"], rec["conv_id"], rec["offered_version"], rec["accept_info"],
                          rec["conn_idx"], rec["accept_info2"]), ("myhost", "ZADOVED", " " * 8, 6, 0xCB, -1, 6))
        self.assertEqual(len(ans), 64)
        self.assertEqual(ans[20:24], b"4103")
        self.assertEqual((ans[29], ans[54], ans[55]), (0x08, 5, 0x10))
        self.assertEqual(ans[58:63], bytes(5))

    def test_connect136_error_code_with_record_of_21_strings(self):
        c, ans = self.connected(buf=connect136(), error=748, err_info={"error": "no way", "component": "GWY"})
        self.assertEqual(ans[130:134], b"\x00\x00\x02\xec")
        rec = ans[136:]
        parts = rec.split(b"\x00")
        self.assertEqual(len(parts), 22)  # 21 strings, each with its zero byte
        self.assertEqual((parts[0], parts[1], parts[2], parts[4], parts[20]), (b"*ERR*", b"1", b"no way", b"GWY", b"*ERR*"))
        node = self.gw.expect(kind="connect")["node_addr"]
        self.assertEqual(node, "00000000000000000000000000000001")

    def test_echo_flag_expects_the_answer_back(self):
        c, ans = self.connected(echo=1)
        self.assertEqual(ans[62], 1)
        c.send(ans)
        self.assertTrue(self.gw.expect(kind="echo")["echo_ok"])

    def test_short_answer_and_close_instead_of_answer(self):
        c, ans = self.connected(length=63)
        self.assertEqual(len(ans), 63)
        self.gw("connect", once=True, close="rst")
        c = self.client()
        c.send(CONNECT64)
        with self.assertRaises((ConnectionResetError, EOFError)):
            c.recv()

    def test_check_gateway_gets_no_answer(self):
        c = self.client()
        buf = bytearray(136)
        buf[0], buf[1] = 3, 1
        c.send(bytes(buf))
        self.assertEqual(self.gw.expect(kind="connect")["req_type"], 1)
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)

    def test_info_request_answers_bytes_2_to_5(self):
        buf = bytearray(136)
        buf[0], buf[1] = 3, 8
        c, ans = self.connected(buf=bytes(buf), info="00050007")
        self.assertEqual((len(ans), ans[2:6]), (136, b"\x00\x05\x00\x07"))
        c, ans = self.connected(buf=bytes(buf), info="00050007", length=100)
        self.assertEqual(len(ans), 100)

    def test_count_and_cancel_queries(self):
        blk = bytearray(b" " * 512)
        blk[0:5] = b"host\x00"
        blk[128:135] = b"SERVER\x00"
        c, ans = self.connected(buf=connect136(req_type=14, tp=b"SERVER"), count=[-1, 2, 3, 4])
        c.send(bytes(blk))
        self.assertEqual(c.recv(), bytes.fromhex("ffff000200030004"))
        self.assertEqual(self.gw.expect(kind="reg_block")["reg_tp"], "SERVER")
        c, ans = self.connected(buf=connect136(req_type=16, tp=b"SERVER"), count=[5, 5], count_len=6)
        c.send(bytes(blk))
        self.assertEqual(c.recv(), bytes.fromhex("000500050000"))

    # -- APPC headers and replies

    def test_initialize_and_allocate_replies(self):
        c, _ = self.connected()
        c.send(init_request(tp=b"PROG"))
        r = c.recv()
        self.assertEqual(len(r), 80)
        self.assertEqual((r[0], r[1], r[21]), (6, 1, 0x02))
        conv_id = r[40:48]
        self.assertEqual(conv_id, b"40000001")
        self.assertEqual(struct.unpack(">h", r[78:80])[0], 1)
        rec = self.gw.expect(kind="appc", function=1)
        self.assertEqual((rec["dest"], rec["lu"], rec["tp"], rec["ctype"], rec["long_tp"], rec["user"]),
                         ("DEST", "LU", "PROG", "I", "PROG", "tester"))
        self.assertEqual((rec["dt_version"], rec["dt_creator"], rec["dt_root_id"], rec["dt_block_counter"]),
                         (1, "4350494300000000", bytes(range(16)).hex(), 1))
        c.send(hdr80(5, info=1, conv_id=conv_id))
        r = c.recv()
        self.assertEqual((r[1], r[16], r[21], r[69:73]), (5, 0x01, 0x02, b"4103"))

    def test_reply_versions_follow_the_answer(self):
        for version, length in ((1, 76), (5, 78), (2, 100), (4, 138)):
            c, _ = self.connected(version=version)
            req = hdr80(5, info=1, conv_id=b"CONV0001", version=version)
            req = req[:length] if length < 80 else req + bytes(length - 80)
            c.send(req)
            r = c.recv()
            self.assertEqual((len(r), r[0], r[1]), (length, version, 5))
            rec = self.gw.expect(kind="appc", dir="in", function=5)
            self.assertEqual((rec["hdr_len"], rec["conv_id"]), (length, "CONV0001"))

    def test_receive_reply_split_across_a_pause(self):
        c, _ = self.connected()
        conn = self.gw.expect(kind="answer")["conn"]
        self.gw("inject", on="RECEIVE", fault={"split": [40], "pause_ms": 400})
        c.send(hdr80(9, info=1, conv_id=b"CONV0001", nparams=struct.pack(">i", 100)))
        self.gw("queue", conn=conn, text="0123456789", status_received=1)
        c.s.settimeout(3)
        first = c.s.recv(1000)
        t0 = time.monotonic()
        self.assertEqual(len(first), 44)
        rest = c.s.recv(1000)
        self.assertGreater(time.monotonic() - t0, 0.3)
        r = first[4:] + rest
        self.assertEqual(struct.unpack(">I", first[:4])[0], 90)
        self.assertEqual(r[52:68], bytes.fromhex("00000002" "0000000a" "00000001" "00000000"))
        self.assertEqual(r[80:], b"0123456789")

    def test_reply_faults_error_record_size_and_length_fields(self):
        c, _ = self.connected()
        conn = self.gw.expect(kind="answer")["conn"]
        for fault, check in (
                ({"err_info": {"error": "remote"}, "err_pad": 600, "appc_rc": 20, "vun_rc": 748},
                 lambda r: self.assertEqual((r[30] & 0x10, len(r) - 80, r[32:40]),
                                            (0x10, 600, bytes.fromhex("00000014000002ec")))),
                ({"size": 34049}, lambda r: self.assertEqual(len(r), 34049)),
                ({"rec_len": 500}, lambda r: self.assertEqual(r[56:60], struct.pack(">i", 500))),
                ({"extra": 30}, lambda r: self.assertEqual(len(r), 80 + 3 + 30)),
                ({"version": 5}, lambda r: self.assertEqual((r[0], len(r)), (5, 78 + 3)))):
            self.gw("inject", on=9, fault=fault)
            c.send(hdr80(9, info=1, conv_id=b"CONV0001", nparams=struct.pack(">i", 100)))
            self.gw("queue", conn=conn, text="abc")
            check(c.recv())

    def test_combined_send_finds_the_block_at_the_end(self):
        c, _ = self.connected()
        conn = self.gw.expect(kind="answer")["conn"]
        data = b"payload!"
        msg = hdr80(203, info=0x05, vector=0x0C, plen=8, conv_id=b"CONV0001") + data + struct.pack(">ii", 8, 2000)
        c.send(msg)
        rec = self.gw.expect(kind="appc", function=203)
        self.assertEqual((rec["data_hex"], rec["p_send_length"], rec["p_req_length"]), (data.hex(), 8, 2000))
        self.gw("queue", conn=conn, text="x")
        r = c.recv()
        self.assertEqual((r[1], r[56:60], r[80:]), (203, b"\x00\x00\x00\x01", b"x"))

    def test_absorbed_requests_extract_and_sync(self):
        c, _ = self.connected()
        for fn in (8, 27, 214, 13, 17, 21, 212, 204):
            c.send(hdr80(fn, conv_id=b"CONV0001"))
        c.send(hdr80(7, info=0, conv_id=b"CONV0001") + b"data")
        c.send(hdr80(25, info=1, conv_id=b"CONV0001"))
        r = c.recv()
        self.assertEqual((r[1], r[48:52], r[80:]), (25, b"\x00\x00\x00\x07", b"ZADOVED"))
        c.send(hdr80(205, info=1, conv_id=b"CONV0001"))
        self.assertEqual(c.recv()[1], 205)
        recs = self.gw("records", match={"kind": "appc", "dir": "in"})["records"]
        self.assertEqual([r["function"] for r in recs], [8, 27, 214, 13, 17, 21, 212, 204, 7, 25, 205])

    def test_send_data_with_sync_gets_a_reply(self):
        c, _ = self.connected()
        self.gw("inject", on=7, fault={"info": 0x08})
        c.send(hdr80(7, info=1, conv_id=b"CONV0001") + b"data")
        r = c.recv()
        self.assertEqual((r[1], r[30]), (7, 0x08))

    def test_cancel_gets_stale_reply_then_confirmation(self):
        c, _ = self.connected()
        c.send(hdr80(9, info=1, conv_id=b"CONV0001", nparams=struct.pack(">i", 100)))
        c.send(hdr80(213, info=1, info3=0x08, conv_id=b"CONV0001"))
        stale, confirm = c.recv(), c.recv()
        self.assertEqual((stale[1], stale[32:36]), (9, bytes(4)))
        self.assertEqual((confirm[1], struct.unpack(">i", confirm[32:36])[0]), (213, 10002))
        self.gw("inject", on=213, fault={"action": "ignore"})
        c.send(hdr80(213, info=1, info3=0x08, conv_id=b"CONV0001"))
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)

    def test_deallocate_endings(self):
        c, _ = self.connected()
        c.send(hdr80(11, conv_id=b"CONV0001"))
        self.assertEqual(c.s.recv(10), b"")
        for code in (474, 731):
            self.gw("set", after_deallocate=str(code))
            c, _ = self.connected()
            c.send(hdr80(11, conv_id=b"CONV0001"))
            r = c.recv()
            self.assertEqual((len(r), r[1], struct.unpack(">i", r[36:40])[0]), (80, 11, code))
            self.assertEqual(c.s.recv(10), b"")
        self.gw("set", after_deallocate="open")
        c, _ = self.connected()
        c.send(hdr80(11, conv_id=b"CONV0001"))
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)
        self.gw("inject", on=11, fault={"after": "chatter", "chatter_s": 0.5})
        c, _ = self.connected()
        c.send(hdr80(11, conv_id=b"CONV0001"))
        n = 0
        try:
            while c.recv(timeout=1):
                n += 1
        except EOFError:
            pass
        self.assertGreater(n, 10)

    # -- registrations and relay

    def register(self, tp=b"SERVER"):
        c, ans = self.connected(buf=connect136(req_type=11, tp=tp))
        blk = bytearray(b" " * 512)
        blk[0:5] = b"host\x00"
        blk[128:128 + len(tp) + 1] = tp + b"\x00"
        c.send(bytes(blk))
        rec = self.gw.expect(kind="reg_block")
        self.assertEqual((rec["reg_tp"], rec["blank_tail"]), (tp.decode(), True))
        return c, rec["conn"]

    def test_registration_holds_accept_then_injected_regtp(self):
        c, conn = self.register()
        reg_id = b"N0000042"
        c.send(hdr80(209, info=1, conv_id=reg_id, nparams=struct.pack(">i", 80)))
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.3)
        res = self.gw("regtp", conn=conn, conv_id="77777777", conn_idx=9, snc=True, dt=True, trace=2)
        r = c.recv()
        self.assertEqual(len(r), 80 + 776 + 45)
        self.assertEqual((r[1], r[10], r[11], r[16], r[40:48], r[78:80]),
                         (207, 0x20, 2, 0x80, b"77777777", b"\x00\x09"))
        self.assertEqual(r[80 + 2:80 + 15], b"p:CN=partner\x00")
        self.assertEqual(r[80 + 775], 1)
        self.assertEqual(r[80 + 776:80 + 776 + 9], b"\x01GWTEST\x00\x00")
        self.assertEqual(res["conv_id"], "77777777")
        self.gw("canctp", conn=conn, vun_rc=731)
        r = c.recv()
        self.assertEqual((r[1], struct.unpack(">i", r[36:40])[0]), (211, 731))
        self.gw("vunping", conn=conn, sysidx=3)
        r = c.recv()
        self.assertEqual((len(r), r[1], r[76:78]), (80, 206, b"\x00\x03"))
        c.send(hdr80(208, info=1, conv_id=reg_id, nparams=struct.pack(">i", 80)))
        self.assertEqual(c.s.recv(10), b"")

    def test_started_program_connects_with_its_conversation(self):
        c, _ = self.connected(buf=connect136(conv_id=b"12345678", conn_idx=17))
        rec = self.gw.expect(kind="connect")
        self.assertEqual((rec["conv_id"], rec["conn_idx"]), ("12345678", 17))
        c.send(hdr80(9, info=1, conv_id=b"12345678", nparams=struct.pack(">i", 10)))
        self.gw("queue", conn=rec["conn"], text="hi")
        r = c.recv()
        self.assertEqual((r[40:48], r[78:80], r[80:]), (b"12345678", b"\x00\x11", b"hi"))

    def test_relay_between_two_raw_clients(self):
        self.gw("set", relay=True)
        server, conn = self.register(b"ECHO")
        server.send(hdr80(209, info=1, conv_id=b"N0000001", nparams=struct.pack(">i", 80)))
        self.gw.expect(kind="appc", function=209)
        client, _ = self.connected()
        client.send(init_request(tp=b"ECHO"))
        init = client.recv()
        client_conn = self.gw.expect(kind="appc", function=1)["conn"]
        conv_id = init[40:48]
        regtp = server.recv()
        self.assertEqual((regtp[1], regtp[40:48], len(regtp), regtp[16]), (207, conv_id, 80 + 45, 0x80))
        self.assertEqual(regtp[80 + 9:80 + 25], bytes(range(16)))  # the client's DT block
        # Client: data then a receive that passes the turn.
        client.send(hdr80(7, conv_id=conv_id) + b"ping")
        client.send(hdr80(9, info=1, conv_id=conv_id, nparams=struct.pack(">i", 100)))
        self.gw.expect(kind="appc", function=9, conn=client_conn)
        server.send(hdr80(9, info=1, conv_id=conv_id, nparams=struct.pack(">i", 100)))
        r = server.recv()
        self.assertEqual((r[1], r[52:64], r[80:]), (9, bytes.fromhex("00000002" "00000004" "00000001"), b"ping"))
        # Server answers in one combined request that passes the turn back.
        server.send(hdr80(203, info=0x05, vector=0x0C, plen=8, conv_id=conv_id) + b"pong" + struct.pack(">ii", 4, 100))
        r = client.recv()
        self.assertEqual((r[1], r[52:64], r[80:]), (9, bytes.fromhex("00000002" "00000004" "00000001"), b"pong"))
        # The client ends: the server's outstanding receive gets 18.
        client.send(hdr80(11, conv_id=conv_id))
        r = server.recv()
        self.assertEqual((r[1], struct.unpack(">i", r[32:36])[0]), (203, 18))
        server.send(hdr80(210, info=1, conv_id=b"N0000001", nparams=struct.pack(">i", 80)))
        self.gw.expect(kind="appc", function=210)
        state = [x for x in self.gw("conns")["conns"] if x["conn"] == conn][0]
        self.assertEqual(state["reg_state"], "init")

    # -- records against what the client sees, and cases of one process

    def test_what_the_client_has_is_recorded_already(self):
        # No wait: the record of a reply exists before its bytes go out.
        for _ in range(20):
            since = self.gw("forget")["next"]
            self.connected()
            self.assertEqual(len(self.gw("records", since=since, match={"kind": "answer"})["records"]), 1)

    def test_failed_write_amends_its_record_and_records_the_error(self):
        c, _ = self.connected()
        conn = self.gw.expect(kind="answer")["conn"]
        self.gw("hold", conn=conn)  # the reader does not notice the reset
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        self.clients.remove(c)
        err = None
        for _ in range(100):  # until the gateway's socket has taken the reset
            self.gw("send", conn=conn, hex="00")
            res = self.gw("expect", match={"kind": "send_error"}, timeout_ms=200)
            if res["ok"]:
                err = res["record"]
                break
        self.assertIsNotNone(err)
        sent = self.gw("records", since=err["of"], match={"kind": "raw"})["records"][0]
        self.assertEqual((sent["seq"], sent["send_error"]), (err["of"], err["error"]))

    def test_reset_leaves_earlier_connections_and_settings_behind(self):
        old, _ = self.connected()
        old_conn = self.gw.expect(kind="accept")["conn"]
        self.gw("set", pong=False)
        self.gw("connect", close="rst")
        self.gw("inject", on=205, fault={"action": "ignore"})
        ports = self.gw.ok("reset")
        self.assertNotEqual(ports["tcp4"], self.gw.ready["tcp4"])
        self.assertEqual(ports["uds"], self.gw.ready["uds"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.gw.ready["tcp4"]), 5)
        # The old connection is still served (pong is on again) but its
        # records are never handed out, and no command picks it by itself.
        old.send(b"NI_PING\x00")
        self.assertEqual(old.recv(), b"NI_PONG\x00")
        self.assertEqual(self.gw("records", since=ports["next"])["records"], [])
        self.assertFalse(self.gw("expect", match={"kind": "probe"}, timeout_ms=100)["ok"])
        self.assertFalse(self.gw("hold")["ok"])
        for family in ("tcp4", "uds"):
            if family == "uds":
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(5)
                s.connect(ports["uds"])
                new = peerkit.FramedClient(s)
            else:
                new = peerkit.FramedClient.tcp(ports["tcp4"])
            self.clients.append(new)
            new.send(CONNECT64)
            self.assertEqual(len(new.recv()), 64)  # the connect answer is the default again
            acc = self.gw.expect(kind="accept")
            self.assertNotEqual(acc["conn"], old_conn)
            self.assertEqual((acc["family"], acc.get("peer_port")),
                             (family, new.s.getsockname()[1] if family == "tcp4" else None))
            new.send(hdr80(205))
            self.assertEqual(new.recv()[1], 205)  # the injected fault is gone
        self.assertEqual({x["conn"] for x in self.gw("conns")["conns"]} & {old_conn}, set())

    def test_queued_connect_answer_skips_a_stale_connection(self):
        stale = peerkit.FramedClient.tcp(self.gw.ready["tcp4"])
        self.clients.append(stale)
        self.gw.expect(kind="accept")
        ports = self.gw.ok("reset")
        self.gw("connect", length=63, once=True)
        # The connection of the earlier epoch sends its buffer late: it gets
        # the default answer, and the queued one waits for this epoch's.
        stale.send(CONNECT64)
        self.assertEqual(len(stale.recv()), 64)
        new = peerkit.FramedClient.tcp(ports["tcp4"])
        self.clients.append(new)
        new.send(CONNECT64)
        self.assertEqual(len(new.recv()), 63)


class TlsListenerTest(unittest.TestCase):
    """The --tls listener against Python's own TLS client."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "gw.crt")
        cls.key = os.path.join(cls.tmp.name, "gw.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", cls.key, "-out", cls.cert], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.gw = Gw("--tls", self.cert, self.key)
        self.addCleanup(self.gw.close)

    def tls_client(self, **versions):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.cert)
        for name, value in versions.items():
            setattr(ctx, name, value)
        raw = socket.create_connection(("127.0.0.1", self.gw.ready["tls4"]), 5)
        c = peerkit.FramedClient(ctx.wrap_socket(raw, server_hostname="localhost"))
        self.addCleanup(c.close)
        return c

    def test_connect_buffer_probes_and_large_messages_over_tls(self):
        self.assertGreater(self.gw.ready["tls4"], 0)
        c = self.tls_client()
        self.assertEqual(c.s.version(), "TLSv1.2")
        acc = self.gw.expect(kind="accept", family="tls4")
        self.assertEqual((acc["version"], acc["suite"]), ("TLSv1.2", c.s.cipher()[0]))
        c.send(CONNECT64)
        self.assertEqual(len(c.recv()), 64)
        self.assertEqual(self.gw.expect(kind="connect")["tp_z"], "ZADOVED")
        # Three probes in one record: each gets its answer.
        c.s.sendall((struct.pack(">I", 8) + b"NI_PING\x00") * 3)
        for _ in range(3):
            self.assertEqual(c.recv(), b"NI_PONG\x00")
        # Messages of several records each way.
        data = bytes(i % 251 for i in range(40000))
        c.send(hdr80(7, conv_id=b"CONV0001") + data)
        self.gw.expect(kind="appc", function=7, len=80 + len(data))
        digest = self.gw("digest")
        self.assertEqual((digest["bytes_in"], digest["in"]), (len(data), hashlib.sha256(data).hexdigest()))
        self.gw("reply", raw=data.hex())
        self.assertEqual(c.recv(), data)

    def test_plain_client_and_tls13_only_client_are_refused(self):
        raw = socket.create_connection(("127.0.0.1", self.gw.ready["tls4"]), 5)
        raw.sendall(struct.pack(">I", 64) + CONNECT64)
        raw.settimeout(5)
        try:  # an alert, the end, or the reset of the bytes nobody read
            while raw.recv(100):
                pass
        except ConnectionResetError:
            pass
        raw.close()
        self.assertIn("tls_error", self.gw.expect(kind="accept", family="tls4"))
        with self.assertRaises(ssl.SSLError):
            self.tls_client(minimum_version=ssl.TLSVersion.TLSv1_3)
        self.assertIn("tls_error", self.gw.expect(kind="accept", family="tls4"))


class RelayThreadsTest(unittest.TestCase):
    """The relay in this process, its reader threads' steps interleaved by hand."""

    class Conn:
        """What the relay uses of a connection; its replies are kept."""

        def __init__(self, cid, kind="client"):
            self.id, self.epoch, self.version, self.kind, self.conv = cid, 0, 6, kind, None
            self.sha_in, self.sha_out = hashlib.sha256(), hashlib.sha256()
            self.bytes_in = self.bytes_out = 0
            self.reg_tp, self.reg_state, self.closed = "ECHO", "waiting", threading.Event()
            self.replies = []

        def send_appc(self, fields, data=b"", version=None, fault=None):
            self.replies.append((fields.get("status_received"), data))

    CONV_ID = b"40000001"

    def setUp(self):
        self.relay = testgw.Gateway()
        self.relay.relay = True
        self.client, self.server = self.Conn(1), self.Conn(2)
        for conn in (self.client, self.server):
            conn.conv = testgw.Conv(conn, self.CONV_ID.decode(), conn.id)
        self.client.conv.partner, self.server.conv.partner = self.server.conv, self.client.conv
        self.server.conv.has_turn = False

    def receive(self, conn):
        self.relay.on_message(conn, hdr80(9, info=1, conv_id=self.CONV_ID, nparams=struct.pack(">i", 28000)))

    def send(self, conn, data):
        self.relay.on_message(conn, hdr80(8, conv_id=self.CONV_ID) + data)

    def test_turn_passes_once_when_both_receives_meet(self):
        # The server waits; the client sends two pieces.
        self.receive(self.server)
        self.send(self.client, b"one")
        self.send(self.client, b"two")
        self.assertEqual(self.server.replies, [(0, b"one")])
        # The client's receive, which passes the turn, is handled while the
        # server's receive for the second piece is: inside the server's step.
        push = self.relay.push

        def client_first(conv, data, turn, dealloc=False):
            if conv is self.server.conv and turn and not self.client.replies and not self.client.conv.pending:
                self.receive(self.client)
            push(conv, data, turn, dealloc)

        self.relay.push = client_first
        self.receive(self.server)
        self.relay.push = push
        # The second piece brings the turn; the client, which gave it away,
        # gets nothing back until the server answers.
        self.assertEqual(self.server.replies, [(0, b"one"), (1, b"two")])
        self.assertEqual(self.client.replies, [])
        self.assertEqual(list(self.client.conv.inbox), [])
        self.send(self.server, b"answer")
        self.receive(self.server)
        self.receive(self.client)
        self.assertEqual(self.client.replies, [(0, b"answer"), (1, b"")])
        self.assertEqual(list(self.client.conv.inbox), [])

    def test_data_sent_before_the_pairing_stay_ahead_of_later_data(self):
        client, reg = self.Conn(3), self.Conn(4, kind="registration")
        self.relay.conns = {3: client, 4: reg}
        client.conv = testgw.Conv(client, self.CONV_ID.decode(), 3)
        client.conv.tp = "ECHO"
        self.send(client, b"one")
        self.send(client, b"two")
        # The client's next send is handled at the first point where the
        # pairing lets another thread in.
        push, deliver = self.relay.push, self.relay.deliver
        later = []

        def client_sends(step):
            def run(*args, **kwargs):
                if not later:
                    later.append(True)
                    self.send(client, b"three")
                return step(*args, **kwargs)
            return run

        self.relay.push, self.relay.deliver = client_sends(push), client_sends(deliver)
        self.assertTrue(self.relay.pair(client.conv))
        self.relay.push, self.relay.deliver = push, deliver
        self.assertEqual(len(reg.replies), 1)  # VUN_REGTP
        for _ in range(3):
            self.receive(reg)
        self.assertEqual(reg.replies[1:], [(0, b"one"), (0, b"two"), (0, b"three")])


class WireTest(unittest.TestCase):
    """The gateway's own encoders and decoders against vectors typed by hand."""

    def test_header_layout_typed_by_hand(self):
        h = w.header(6, function=9, protocol=2, info2=0x21, trace=3, info3=0x80, info4=2, dt_counter=0x01020304,
                     vun_params_len=373, info=0x05, vector=0x0C, appc_rc=10002, vun_rc=-1, conv_id="ABCDEFGH",
                     data_received=2, rec_len=5, status_received=1, rts_received=0, comm_idx=4, conn_idx=-1)
        want = bytes.fromhex(
            "06 09 02 00 ffff 0000 0000 21 03 00000000 80 00000000 02 01020304 0175 0000 05 0c"
            "00002712 ffffffff 4142434445464748"
            "00000000 00000002 00000005 00000001 00000000 00000000 00000000"
            "0004 ffff".replace(" ", ""))
        self.assertEqual(h, want)
        self.assertEqual(w.header(1, function=9)[-2:], b"\x00\x00")  # 76 bytes: ends before CommIdx
        self.assertEqual((len(w.header(1)), len(w.header(5)), len(w.header(2)), len(w.header(3)), len(w.header(4))),
                         (76, 78, 100, 100, 138))
        self.assertEqual(w.header(4, function=1)[80:], bytes(58))

    def test_parse_header_of_each_version(self):
        raw = bytes.fromhex("06 05 04 00 ffff 0000 0000 00 00 00000000 01 00000000 02 00000000 0000 0000 01 00"
                            "00000000 00000000 3132333435363738 000000000000000000000000000000000000000000 34313033"
                            "000000 0003 0005".replace(" ", ""))
        self.assertEqual(len(raw), 80)
        h = w.parse_header(raw, 6)
        self.assertEqual((h["function_name"], h["protocol"], h["uid"], h["info3"], h["info4"], h["conv_id"],
                          h["codepage"], h["comm_idx"], h["conn_idx"]),
                         ("ALLOCATE", 4, -1, 1, 2, "12345678", "4103", 3, 5))
        self.assertEqual((w.parse_header(raw[:76], 1)["comm_idx"], w.parse_header(raw[:78], 5)["conn_idx"]), (-1, -1))
        self.assertIsNone(w.parse_header(raw[:60], 6))

    def test_received_parameter_block_lengths(self):
        def h(fn, info=0x04, info2=0, info3=0, plen=0):
            return {"function": fn, "info": info, "info2": info2, "info3": info3, "vun_params_len": plen}
        cases = [(h(1, info3=0x80), 340), (h(1, info3=0x40), 295), (h(202, info2=0x03), 268), (h(1, info2=0x02), 124),
                 (h(1), 268), (h(13), 64), (h(15), 144), (h(203), 8), (h(204), 8), (h(9), 373),
                 (h(1, plen=200), 200), (h(1, info=0, plen=373), 0)]
        for hdr, want in cases:
            self.assertEqual(w.params_len_received(hdr), want, hdr)

    def test_older_init_block_is_the_tail(self):
        full = bytearray(373)
        full[309:313] = b"PROG"
        full[249:261] = b"user        "
        for n in (340, 295, 268, 124):
            rec = w.parse_cminit(bytes(full[373 - n:]))
            self.assertEqual((rec["long_tp"], rec["user"]), ("PROG", "user"), n)

    def test_error_record_padding_and_parse(self):
        raw = w.err_record({"error": "e"}, pad_to=600)
        self.assertEqual(len(raw), 600)
        self.assertEqual(raw.count(b"\x00"), 21)
        self.assertEqual(w.parse_err_record(raw)["error"], "e")


if __name__ == "__main__":
    unittest.main()
