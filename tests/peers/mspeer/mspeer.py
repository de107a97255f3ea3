#!/usr/bin/env python3
"""A stand-in message server for tests, driven by JSON lines on stdin and stdout.

It listens on 127.0.0.1 and ::1 (ports chosen by the system); its first
output line names them:
  {"event": "ready", "tcp4": PORT, "tcp6": PORT}
Every later input line is one command object with "cmd" (and an optional
"id", echoed); every command gets one output line {"id": .., "ok": true|false,
...}. The commands are listed in README.md beside this file.

It records every message in both directions with its header decoded, answers
NI_PING, and answers messages by the rules a test gives ("on") and, with
"serve" on, as a message server would (logins, admin opcodes, server lists,
admin blocks, acknowledgements). It ends at "quit", at the end of its input,
or when the test has been silent for the deadline (30 s).
"""
import argparse
import collections
import copy
import itertools
import json
import os
import random
import select
import socket
import ssl
import struct
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "admin", "oracle"))
import adrec  # noqa: E402
import adtl_model  # noqa: E402
import msops  # noqa: E402
import mswire as w  # noqa: E402
import peerkit  # noqa: E402
from peerkit import now  # noqa: E402
MAX_FRAME = 16 << 20  # a longer length from a client is taken for garbage
HEX_LIMIT = 65536  # records show at most this many bytes of a message
STREAM_LIMIT = 100000  # replies of an endless list at the most
CONN_COMMANDS = {"send", "close", "niping", "hold", "client"}
# Admin opcodes the serving peer accepts with retcode 0 and no data.
PLAIN_OPCODES = {w.MS_SERVER_CHG, w.MS_CHANGE_IP, w.MS_NOOP, w.MS_SERVER_LONG_LIST}
# More answers by admin opcode: opcode -> function(peer, conn, req, opts)
# returning the items to send (see Peer.expand), or None for the default.
OPCODE_HANDLERS = dict(msops.HANDLERS)


def default_servers():
    return [
        {"name": "appsrv01_TST_00", "host": "apphost01.test", "serv": "vunsrv00", "msgtypes": 1,
         "ipv4": "10.0.0.1", "servno": 4711, "state": 1, "sysservice": 0},
        {"name": "appsrv02_TST_01", "host": "apphost02.test", "serv": "vunsrv01", "msgtypes": 3,
         "ipv4": "10.0.0.2", "servno": 4712, "state": 1, "sysservice": 0},
    ]


def generated_servers(n):
    """n distinct entries in a fixed order (names, hosts, addresses, ports)."""
    return [{"name": "appsrv%05d_TST_%02d" % (i, i % 100), "host": "apphost%05d.test" % i,
             "serv": "vunsrv%02d" % (i % 100), "msgtypes": 1 + i % 255,
             "ipv4": "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255), "servno": 10000 + i % 50000,
             "state": 1, "sysservice": i & 0x7FF} for i in range(n)]


class Settings:
    """What the peer does by itself; "set" changes any of it (dict values merge)."""

    def __init__(self):
        self.pong = True
        self.serve = False
        self.quiet = False
        self.deadline_s = 30.0
        self.support_mask = 0
        self.taker = "appsrv01_TST_00"
        self.ack = {"mserrno": 0, "mskey": "41434b2d4b455930"}
        self.servers = default_servers()
        self.list = {"list_version": 4, "per_reply": 0, "retcode": 0, "versions": None, "mode": None,
                     "endless": False, "close_after": None, "close_reply": 0, "entry_size": 160}
        self.relinfo = {"retcode": 0, "subsystem": None, "data_length": None}
        self.admin = {"records": None, "profile": {}, "errno": 0}
        # Admin storage (logon groups): blocks of AD_RZL_STRG records run by
        # the storage model when on; mode 2 full access, 1 read-only.
        self.storage = {"on": False, "mode": 2}
        self.opcodes = {}
        # Answers of msops.py (logon entries, host names, system ID, ...).
        for key, value in msops.DEFAULTS.items():
            setattr(self, key, copy.deepcopy(value))

    def update(self, cmd):
        for key, value in cmd.items():
            if key in ("cmd", "id"):
                continue
            if not hasattr(self, key):
                raise KeyError("unknown setting %r" % key)
            if key == "servers" and isinstance(value, dict):
                value = generated_servers(int(value.get("generate", 0)))
            old = getattr(self, key)
            if isinstance(old, dict) and isinstance(value, dict) and key != "opcodes":
                merged = dict(old)
                merged.update(value)
                value = merged
            setattr(self, key, value)


class Conn:
    def __init__(self, peer, cid, sock, family, listener):
        self.waker = peerkit.Waker()  # first: setting hold pokes it
        self.peer = peer
        self.id = cid
        self.sock = sock
        self.family = family
        self.listener = listener
        self.tls = False
        self.io_lock = threading.Lock()
        self.hold = False
        self.holding = threading.Event()  # the reader saw the hold
        self.closing = None  # "fin" or "rst" once the peer closed
        self.close_done = threading.Event()
        self.closed = threading.Event()
        self.broken = False
        self.cut = None  # (after, how) for the next message written
        self.rbuf = bytearray()  # appended and taken from the front without copying the rest
        # The client as its login (or "client") told it.
        self.name = None
        self.msgtypes = None
        self.domain = 0
        self.login_version = None
        self.version = None  # agreed header version, once a login was answered
        self.logged_in = False
        self.prev_reply = None  # the items held back by a "previous" rule
        self.outq = collections.deque()
        self.out_cv = threading.Condition()
        self.writer_thread = threading.Thread(target=self.writer, daemon=True)
        self.writer_thread.start()

    # The reader looks at this whenever it is woken; setting it wakes it.
    hold = peerkit.poking("hold")

    # -- output

    def queue(self, items):
        """Items (a list or a generator of dicts with "wire" and "rec") go
        out in order from the writer thread, so that delays and pauses hold
        up neither the reading nor the control side."""
        with self.out_cv:
            self.outq.append(items)
            self.out_cv.notify()

    def writer(self):
        while True:
            with self.out_cv:
                while not self.outq:
                    self.out_cv.wait()
                batch = self.outq.popleft()
            if batch is None:
                return
            count = 0
            try:
                for item in batch:
                    if self.closing or self.broken or self.peer.stopping:
                        break
                    if "cut" in item:
                        self.cut = item["cut"]
                        continue
                    if item.get("close_only"):
                        if item.get("delay_ms"):
                            time.sleep(item["delay_ms"] / 1000.0)
                        self.do_close(item["close_only"])
                        break
                    self.write_item(item)
                    count += 1
                    if count >= STREAM_LIMIT:
                        break
            except (ValueError, KeyError, TypeError) as e:
                self.peer.record(self, {"dir": "out", "kind": "refused", "error": str(e)})

    def write_item(self, item):
        if item.get("delay_ms"):
            time.sleep(item["delay_ms"] / 1000.0)
        wire = item["wire"]
        after, how = item.get("after"), item.get("close")
        if self.cut is not None and after is None:
            after, how = self.cut
            self.cut = None
        if after is not None:
            wire = wire[:after]
            how = how or "fin"
        rec = dict(item["rec"])
        if after is not None:
            rec["cut_after"] = after

        def write():
            for part, pause in self.parts(wire, item.get("split"), item.get("pause_ms", 0)):
                if pause:
                    time.sleep(pause)
                if part and not self.broken:
                    self.send_bytes(part)

        def record(r):
            kept = self.peer.record(self, r)
            if r is rec:
                for more in item.get("more_recs", ()):
                    self.peer.record(self, dict(more))
            return kept

        if peerkit.write_recorded(record, self.peer.log, rec, write):
            self.broken = True
        if how:
            self.do_close(how)

    def send_bytes(self, data):
        """A plain socket blocks in sendall; a TLS one is non-blocking and
        used under the lock, since one TLS session takes one caller at a time."""
        if not self.tls:
            self.sock.sendall(data)
            return
        view = memoryview(data)
        while view:
            n = 0
            with self.io_lock:
                try:
                    n = self.sock.send(view)
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
            if n:
                view = view[n:]
                continue
            if self.closing or self.peer.stopping:
                raise OSError("closed while writing")
            select.select([], [self.sock], [], 0.02)

    @staticmethod
    def parts(wire, split, pause_ms):
        """The wire bytes in pieces: `split` is a piece size or a list of
        piece sizes (the rest in one piece), with `pause_ms` between."""
        if not split:
            yield wire, 0
            return
        sizes = split if isinstance(split, list) else None
        at, i = 0, 0
        while at < len(wire):
            n = (sizes[i] if i < len(sizes) else len(wire) - at) if sizes else int(split)
            yield wire[at:at + n], (pause_ms / 1000.0 if at else 0)
            at += n
            i += 1

    def do_close(self, how):
        """fin: the write side ends (the reader drains until the client
        closes); rst: SO_LINGER 0 and the socket goes at once."""
        if self.closing:
            return
        self.closing = how
        # Recorded before the client can see the end.
        self.peer.record(self, {"dir": "out", "kind": "close", "how": how})
        try:
            if how == "rst":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
            else:
                self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.close_done.set()
        self.waker.poke()

    # -- input

    def reader(self):
        try:
            self.read_loop()
        finally:
            # A reset is do_close's to make (SO_LINGER 0 first): closed here,
            # the client would read an end.
            if self.closing != "rst":
                try:
                    self.sock.close()
                except OSError:
                    pass
            self.waker.close()
            self.closed.set()
            self.queue(None)

    def read_loop(self):
        while not self.peer.stopping:
            if self.closing == "rst":
                return
            if self.hold:
                self.holding.set()
                time.sleep(0.02)
                continue
            self.holding.clear()
            try:
                if not (self.tls and self.sock.pending()):
                    if not self.waker.wait(self.sock):
                        continue
                with self.io_lock:
                    piece = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except (OSError, ValueError) as e:
                if self.closing != "rst":
                    self.peer.record(self, {"dir": "in", "kind": "eof", "error": str(e)})
                return
            if not piece:
                if self.rbuf:
                    self.peer.record(self, {"dir": "in", "kind": "partial", "len": len(self.rbuf),
                                            "hex": self.rbuf[:HEX_LIMIT].hex()})
                self.peer.record(self, {"dir": "in", "kind": "eof"})
                return
            self.rbuf += piece
            while len(self.rbuf) >= 4:
                n = struct.unpack(">I", self.rbuf[:4])[0]
                if n > MAX_FRAME:
                    self.peer.record(self, {"dir": "in", "kind": "bad_length", "ni_len": n})
                    self.do_close("rst")
                    return
                if len(self.rbuf) < 4 + n:
                    break
                payload = bytes(self.rbuf[4:4 + n])
                del self.rbuf[:4 + n]
                try:
                    self.peer.on_frame(self, payload)
                except Exception as e:  # a message the peer cannot read must not end the connection
                    self.peer.record(self, {"dir": "in", "kind": "peer_error", "error": "%s: %s" % (
                        type(e).__name__, e), "len": len(payload), "hex": payload[:HEX_LIMIT].hex()})


class Peer:
    def __init__(self, tls=None):
        self.lock = threading.RLock()
        self.log = peerkit.Records(quiet_keys=("hex", "data_hex"))
        self.conns = {}
        self.next_conn = 1
        self.rules = []
        self.settings = Settings()
        self.listeners = []
        self.stopping = False
        self.last_sign = time.monotonic()
        self.busy = False  # a command runs (an expect may wait long)
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(tls[0], tls[1])

    # -- records

    def record(self, conn, rec):
        self.log.quiet = self.settings.quiet
        return self.log.add(conn.id if conn else 0, rec)

    # -- listeners

    def listen(self, mode="serve", rcvbuf=None):
        """A pair of listeners on 127.0.0.1 and ::1. Modes: serve, close
        (accept and close), rst (accept and reset), silent (accept, never read)."""
        ports = {}
        for family, addr, name in ((socket.AF_INET, "127.0.0.1", "tcp4"), (socket.AF_INET6, "::1", "tcp6")):
            try:
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                if rcvbuf:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(rcvbuf))
                s.bind((addr, 0))
                s.listen(64)
            except OSError:
                ports[name] = 0
                continue
            ports[name] = s.getsockname()[1]
            self.listeners.append(s)
            threading.Thread(target=self.accept_loop, args=(s, name, mode, ports[name]), daemon=True).start()
        return ports

    def accept_loop(self, lsock, family, mode, port):
        while not self.stopping:
            try:
                sock, addr = lsock.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                conn = Conn(self, self.next_conn, sock, family, port)
                self.next_conn += 1
                self.conns[conn.id] = conn
            self.sign_of_life()
            self.record(conn, {"dir": "in", "kind": "accept", "family": family, "peer": addr[0],
                               "listener": port, "mode": mode})
            if mode in ("close", "rst"):
                conn.do_close(mode if mode == "rst" else "fin")
            if mode == "silent":
                conn.hold = True
            threading.Thread(target=self.serve_conn, args=(conn,), daemon=True).start()

    def serve_conn(self, conn):
        if self.tls is not None:
            try:
                conn.sock.settimeout(10)
                conn.sock = self.tls.wrap_socket(conn.sock, server_side=True)
                conn.sock.setblocking(False)
                conn.tls = True
                self.record(conn, {"dir": "in", "kind": "tls", "version": conn.sock.version()})
            except (OSError, ssl.SSLError) as e:
                self.record(conn, {"dir": "in", "kind": "tls_error", "error": str(e)})
                conn.do_close("rst")
                conn.queue(None)
                conn.closed.set()
                return
        conn.reader()

    def sign_of_life(self):
        self.last_sign = time.monotonic()

    # -- incoming messages

    def decode(self, conn, payload, direction):
        """The record of one message: its bytes and its header fields."""
        rec = {"dir": direction, "len": len(payload), "hex": payload[:HEX_LIMIT].hex()}
        if len(payload) > HEX_LIMIT:
            rec["hex_cut"] = True
        if payload in (w.NI_PING, w.NI_PONG):
            rec.update(kind="probe", probe=payload[:7].decode())
            return rec
        h = w.parse_header(payload)
        if h is None:
            rec["kind"] = "raw" if len(payload) >= 110 else "short"
            return rec
        rec.update(h)
        if h.get("hdr_incomplete"):
            rec["kind"] = "short"
            return rec
        rec["kind"] = "msg"
        data = payload[h["hdr_len"]:]
        rec["data_hex"] = data[:HEX_LIMIT].hex()
        ebcdic = h["eyecatcher"] == "ebcdic"
        if h["to"].startswith("MSG_SERVER") or h["from"].startswith("MSG_SERVER"):
            if h["msiflag"] == 1 and h["msflag"] in (1, 2, 3):
                rec.update(w.parse_opcode_data(data, ebcdic))
        if h["msflag"] == w.MS_ADMIN and h["msiflag"] == 5:
            rec.update(decode_admin_block(data))
        if h["msiflag"] in w.LOGIN_IFLAGS + (w.OLD_LOGIN_IFLAG,) and direction == "in":
            rec["login"] = True
        if direction == "in" and conn.version is not None:
            rec["version_ok"] = h["version"] == conn.version
        return rec

    def on_frame(self, conn, payload):
        self.sign_of_life()
        rec = self.decode(conn, payload, "in")
        rec = self.record(conn, rec)
        if rec["kind"] == "probe":
            if payload == w.NI_PING and self.settings.pong:
                self.send_raw(conn, w.NI_PONG)
            return
        if rec["kind"] == "msg":
            self.learn(conn, rec)
        rule = self.take_rule(conn, rec)
        if rule is not None:
            self.answer(conn, rec, payload, rule)
        elif rec["kind"] == "msg" and self.settings.serve:
            try:
                items = self.auto_items(conn, rec, payload, {})
            except (ValueError, KeyError, TypeError) as e:
                self.record(conn, {"dir": "out", "kind": "refused", "error": str(e), "answering": rec["seq"]})
                return
            if items:
                conn.queue(items)

    def learn(self, conn, rec):
        """What a login, an old login or a type change tells of the client."""
        if rec["msiflag"] in w.LOGIN_IFLAGS + (w.OLD_LOGIN_IFLAG,):
            conn.name = rec["fromname"]
            conn.msgtypes = rec["msgtypes"]
            conn.domain = rec.get("domain", 0)
            conn.login_version = rec["version"]
            if rec["msiflag"] == w.OLD_LOGIN_IFLAG:
                conn.version = 3
                conn.logged_in = True
        elif rec["msiflag"] == 6:
            conn.msgtypes = rec["msgtypes"]

    # -- rules

    def take_rule(self, conn, rec):
        with self.lock:
            for rule in self.rules:
                if rule.get("conn") not in (None, conn.id):
                    continue
                match = rule.get("match", {})
                if "kind" not in match and rec["kind"] != "msg":
                    continue
                if rec["kind"] == "probe" or not self.log.matches(rec, match):
                    continue
                if rule.get("count") is not None:
                    rule["count"] -= 1
                    if rule["count"] <= 0:
                        self.rules.remove(rule)
                rule["used"] = rule.get("used", 0) + 1
                return rule
        return None

    def answer(self, conn, rec, payload, rule):
        reply = rule.get("reply", {})
        try:
            items = self.expand(conn, rec, payload, reply if isinstance(reply, list) else [reply])
        except (ValueError, KeyError, TypeError) as e:
            self.record(conn, {"dir": "out", "kind": "refused", "error": str(e), "answering": rec["seq"]})
            return
        if rule.get("delay_ms"):
            items = delayed(items, rule["delay_ms"])
        if rule.get("previous"):
            items, conn.prev_reply = (conn.prev_reply or []), list(items)
        conn.queue(items)

    def expand(self, conn, req, payload, templates):
        """Templates to the items the writer sends (see README "Templates"): a
        list, or an endless generator when a template streams."""
        out = []
        for t in templates:
            if t is None or t.get("ignore"):
                continue
            repeat = int(t.get("repeat", 1))
            if t.get("auto"):
                built = self.auto_items(conn, req, payload, t) or []
            elif set(t) <= {"close", "delay_ms"} and "close" in t:
                built = [{"close_only": t["close"], "delay_ms": t.get("delay_ms", 0)}]
            else:
                built = [self.item(conn, self.build(conn, t, req), t)]
            if isinstance(built, types.GeneratorType):
                return itertools.chain(out, built)
            for _ in range(repeat):
                out.extend(dict(i) for i in built)
        return out

    def item(self, conn, payload, t):
        """A payload with its framing and faults, ready for the writer."""
        framed = not t.get("unframed")
        if "length" in t:
            n = int(t["length"])
            payload = payload[:n] + bytes(max(0, n - len(payload)))
        ni_len = t.get("ni_len")
        wire = (struct.pack(">I", (len(payload) if ni_len is None else int(ni_len)) & 0xFFFFFFFF) if framed
                else b"") + payload
        rec = self.decode(conn, payload, "out")
        if ni_len is not None:
            rec["ni_len"] = ni_len
        if not framed:
            rec["unframed"] = True
        for key in ("garbage", "wakeup"):
            if key in t:
                rec["kind"] = key
        it = {"wire": wire, "rec": rec}
        for key in ("split", "pause_ms", "delay_ms", "after"):
            if key in t:
                it[key] = t[key]
        if t.get("close"):
            it["close"] = t["close"]
        return it

    def build(self, conn, t, req=None):
        """The payload of one template: raw bytes, garbage, a wake-up, or a
        header with its data. Defaults for a reply come from the request."""
        if "raw" in t:
            return w.hexbytes(t["raw"])
        if "garbage" in t:
            rng = random.Random(t.get("seed", 1))
            return bytes(rng.randrange(256) for _ in range(int(t["garbage"])))
        if "wakeup" in t:
            n = int(t["wakeup"])
            return w.hexbytes(t.get("wakeup_hex", "00" * n))[:n].ljust(n, b"\x00")
        f = {"fromname": "MSG_SERVER", "msflag": w.MS_ONE_WAY, "msiflag": 1,
             "toname": conn.name if conn.name is not None else ""}
        version = conn.version or 4
        head = None
        if req is not None and req.get("kind") == "msg":
            f.update(toname=req["fromname"], mskey=req["mskey"], msflag=w.MS_REPLY, msiflag=req["msiflag"],
                     domain=req.get("domain", 0))
            if req["msiflag"] in w.LOGIN_IFLAGS:
                version = min(req["version"], 4)
                f["support_mask"] = self.settings.support_mask
            if "opcode" in req:
                head = [req["opcode"], 0, req["op_version"], req["charset"]]
        for key in ("toname", "fromname", "mserrno", "msgtypes", "reserved", "domain", "support_mask",
                    "mskey", "msflag", "msiflag", "servno", "service", "v3_pad"):
            if key in t:
                f[key] = t[key]
        version = int(t.get("version", version))
        if f["msiflag"] == 2 and not conn.msgtypes:
            raise ValueError("msiflag 2 toward a client with type mask %s" % (conn.msgtypes,))
        data = self.data_of(t, head)
        if req is not None and req.get("msiflag") in w.LOGIN_IFLAGS and f.get("mserrno", 0) == 0:
            conn.version = version
            conn.logged_in = True
        return w.header(version=version, ebcdic=bool(t.get("ebcdic")), eyecatcher=t.get("eyecatcher"),
                        v2_offsets=t.get("v2_offsets", "v3"), **f) + data

    @staticmethod
    def data_of(t, head=None):
        """The data part: `data` (hex), `text`, `fill` (n bytes of a pattern),
        or the admin-opcode head (from the request, or `opcode`) and `body`."""
        if "data" in t:
            return w.hexbytes(t["data"])
        if "text" in t:
            return t["text"].encode("latin-1")
        if "fill" in t:
            return bytes(i % 251 for i in range(int(t["fill"])))
        if "opcode" in t or "retcode" in t or head is not None:
            h = head or [0, 0, 1, 0]
            h = [t.get("opcode", h[0]), t.get("retcode", h[1]), t.get("op_version", h[2]), t.get("charset", h[3])]
            return w.info_head(*h) + w.hexbytes(t.get("body", ""))
        return b""

    def send_raw(self, conn, payload):
        conn.queue([{"wire": struct.pack(">I", len(payload)) + payload, "rec": self.decode(conn, payload, "out")}])

    # -- the serving message server

    def auto_items(self, conn, req, payload, opts):
        """The answer a message server gives, with the template's keys over
        it; None when it gives none."""
        flag, iflag = req["msflag"], req["msiflag"]
        if iflag in w.LOGIN_IFLAGS:
            return list(self.expand(conn, req, payload, [dict(opts, auto=False)]))
        if "opcode" in req and req["to"].startswith("MSG_SERVER"):
            if flag != w.MS_REQUEST:
                return None
            op = req["opcode"]
            # A template set for the opcode ("opcodes") comes before its handler.
            if opts.get("opcode_handler", True) and op in OPCODE_HANDLERS and str(op) not in self.settings.opcodes:
                items = OPCODE_HANDLERS[op](self, conn, req, opts)
                if items is not None:
                    return items
            if op in (w.MS_SERVER_LST, w.MS_SERVER_LST_SUBSYSTEM):
                return self.list_items(conn, req, opts)
            if op == w.MS_SET_PROPERTY and req.get("property") == w.MS_PROPERTY_RELINFO:
                return self.relinfo_items(conn, req, payload, opts)
            t = dict(self.settings.opcodes.get(str(op), {}))
            if not t and op not in PLAIN_OPCODES:
                t["retcode"] = w.MSOP_UNKNOWN_OPCODE
            t.update({k: v for k, v in opts.items() if k != "auto"})
            return list(self.expand(conn, req, payload, [t]))
        if flag == w.MS_ADMIN and iflag == 5:
            if self.settings.storage.get("on"):
                items = storage_items(self, conn, req, payload, opts)
                if items is not None:
                    return items
            return self.admin_items(conn, req, payload, opts)
        if iflag == 14:
            t = dict(self.settings.ack)
            t.update(msflag=w.MS_REPLY, msiflag=14)
            t.update({k: v for k, v in opts.items() if k != "auto"})
            return list(self.expand(conn, req, payload, [t]))
        if iflag == 7 and flag == w.MS_REQUEST:
            t = {"fromname": self.settings.taker}
            t.update({k: v for k, v in opts.items() if k != "auto"})
            return list(self.expand(conn, req, payload, [t]))
        if iflag == 1 and req["to"] == "clientinfo" and self.settings.list.get("mode") == "-9":
            entries = b"".join(w.list_entry(1, e) for e in self.settings.servers)
            t = {"fromname": "clientinfo", "msflag": w.MS_ONE_WAY, "msiflag": 1, "data": entries.hex(),
                 "mskey": "00" * 8}
            t.update({k: v for k, v in opts.items() if k != "auto"})
            return list(self.expand(conn, req, payload, [t]))
        return None

    def relinfo_items(self, conn, req, payload, opts):
        """The release information's answer: the request with the result in
        byte 1 and, for a 74-byte request, the subsystem number at 70..73."""
        cfg = dict(self.settings.relinfo)
        cfg.update({k: v for k, v in opts.items() if k in cfg})
        data = bytearray(payload[req["hdr_len"]:])
        data[1] = cfg["retcode"] & 0xFF
        if len(data) >= 74 and cfg["subsystem"] is not None:
            struct.pack_into(">i", data, 70, cfg["subsystem"])
        if cfg["data_length"] is not None:
            data = data[:cfg["data_length"]]
        t = {k: v for k, v in opts.items() if k not in cfg and k != "auto"}
        t["data"] = bytes(data).hex()
        return list(self.expand(conn, req, payload, [t]))

    def list_items(self, conn, req, opts):
        """The server list in one or more replies; every reply but the last
        carries mserrno -28. Mode "-9": the opcode is unknown (mserrno -9)."""
        cfg = dict(self.settings.list)
        cfg.update({k: v for k, v in opts.items() if k in cfg})
        base = {k: v for k, v in opts.items() if k not in cfg and k != "auto"}
        if cfg["mode"] == "-9":
            t = dict(base, mserrno=w.MSE["MSEPARTNERUNKNOWN"])
            return list(self.expand(conn, req, None, [t]))
        servers = opts.get("servers", self.settings.servers)
        if isinstance(servers, dict):
            servers = generated_servers(int(servers.get("generate", 0)))
        per = int(cfg["per_reply"]) or max(1, len(servers))
        chunks = [servers[i:i + per] for i in range(0, len(servers), per)] or [[]]
        versions = cfg["versions"] or [cfg["list_version"]] * len(chunks)
        chunks += [[]] * (len(versions) - len(chunks))

        def one(i, chunk, last):
            v = versions[i] if i < len(versions) else versions[-1]
            size = w.entry_len(v, cfg["entry_size"])
            entries = b"".join(w.list_entry(v if v in (1, 2, 3, 4) or v > 100 else 4, e)[:size].ljust(size, b"\0")
                               for e in chunk)
            t = dict(base, retcode=cfg["retcode"] if last else 0, op_version=v, body=entries.hex())
            if not last:
                t["mserrno"] = w.MSE["MSEMOREDATA"]
            if cfg["close_after"] is not None and i == cfg["close_reply"]:
                t["after"] = cfg["close_after"]
            return self.item(conn, self.build(conn, t, req), t)

        if cfg["endless"]:
            def stream():
                i = 0
                while True:
                    yield one(0, chunks[0], False)
                    i += 1
            return stream()
        return [one(i, c, i == len(versions) - 1) for i, c in enumerate(chunks[:len(versions)])]

    def admin_items(self, conn, req, payload, opts):
        """An admin block answered with a reply block (type 2) under the
        request's key: the configured records, else each request record
        (after the self-identification) back as executed, a profile value
        for AD_PROFILE (name=value) and AD_PROFILE2 (the value)."""
        cfg = dict(self.settings.admin)
        cfg.update({k: v for k, v in opts.items() if k in cfg})
        try:
            rc, recs = adrec.read_block(payload[req["hdr_len"]:])
        except ValueError:
            rc, recs = -1, []
        replies = []
        if cfg["records"] is not None:
            for r in cfg["records"]:
                replies.append((r.get("opcode", 1), r.get("ser", 0), r.get("ex", 1), r.get("errno", 0),
                                r.get("text"), r.get("hex")))
        elif rc == 0:
            for r in recs:
                body = internal_text(r)
                name = body.rstrip(" ")
                text = None
                if r[0] in (1, 79) and name in cfg["profile"]:
                    text = (name + "=" if r[0] == 1 else "") + cfg["profile"][name]
                replies.append((r[0], 0, 1, cfg["errno"], text if text is not None else body, None))
        out = []
        for opcode, ser, ex, errno, text, raw in replies:
            if raw is not None:
                out.append(w.hexbytes(raw)[:104].ljust(104, b"\x00"))
                continue
            units = (text or "")[:100].ljust(100)
            rec_int = bytes([opcode, ser, ex, errno]) + units.encode("utf-16-le")
            ext, _, _ = adrec.rec_to_ext(rec_int, bytes(4) + b" " * 100)
            out.append(ext)
        reply = adrec.block_header(len(out), typ=2) + b"".join(out)
        t = {"msflag": w.MS_ADMIN, "msiflag": 5, "data": reply.hex()}
        t.update({k: v for k, v in opts.items() if k not in cfg and k != "auto"})
        return list(self.expand(conn, req, payload, [t]))

    # -- control

    def conn_of(self, cmd):
        with self.lock:
            if "conn" in cmd:
                return self.conns[int(cmd["conn"])]
            for c in sorted(self.conns.values(), key=lambda c: -c.id):
                if not c.closed.is_set() and not c.closing:
                    return c
        raise KeyError("no connection")

    def command(self, cmd):
        self.busy = True
        try:
            return self.command_inner(cmd)
        finally:
            self.busy = False
            self.sign_of_life()

    def command_inner(self, cmd):
        res = self.log.command(cmd)
        if res is not None:
            return res
        name = cmd.get("cmd")
        if name == "set":
            with self.lock:
                self.settings.update(cmd)
            return {}
        if name in ("on", "login"):
            rule = {k: v for k, v in cmd.items() if k not in ("cmd", "id")}
            if name == "login":
                rule = {"match": dict(cmd.get("match", {}), login=True), "count": cmd.get("count"),
                        "conn": cmd.get("conn"), "delay_ms": cmd.get("delay_ms", 0),
                        "reply": cmd.get("reply", {k: v for k, v in cmd.items()
                                                   if k not in ("cmd", "id", "match", "count", "conn", "delay_ms")})}
            with self.lock:
                self.rules.append(rule)
                return {"rule": len(self.rules) - 1}
        if name == "rules":
            with self.lock:
                if cmd.get("clear"):
                    self.rules = []
                return {"rules": self.rules}
        if name == "listen":
            return self.listen(cmd.get("mode", "serve"), cmd.get("rcvbuf"))
        if name == "conns":
            with self.lock:
                return {"conns": [{"conn": c.id, "family": c.family, "listener": c.listener, "name": c.name,
                                   "msgtypes": c.msgtypes, "version": c.version, "logged_in": c.logged_in,
                                   "closing": c.closing, "closed": c.closed.is_set()}
                                  for c in self.conns.values()]}
        if name == "storage":
            return storage_command(self, cmd)
        if name == "quit":
            return {"quit": True}
        if name not in CONN_COMMANDS:
            return {"ok": False, "error": "unknown command %r" % name}
        conn = self.conn_of(cmd)
        if name == "send":
            templates = cmd.get("messages") or [{k: v for k, v in cmd.items() if k not in ("cmd", "id", "conn")}]
            items = list(self.expand(conn, None, None, templates))
            if cmd.get("coalesce") and items:
                # All messages in one write, all their records before it.
                first = dict(items[0])
                first["wire"] = b"".join(i["wire"] for i in items)
                first["more_recs"] = [i["rec"] for i in items[1:]]
                conn.queue([first])
            else:
                conn.queue(items)
            return {"conn": conn.id}
        if name == "close":
            how = cmd.get("how", "fin")
            if "after" in cmd:
                conn.queue([{"cut": (int(cmd["after"]), how)}])
                return {"conn": conn.id}
            if cmd.get("now"):
                conn.do_close(how)
            else:
                conn.queue([{"close_only": how}])
            return {"conn": conn.id, "done": conn.close_done.wait(5)}
        if name == "niping":
            self.send_raw(conn, w.NI_PING)
            return {"conn": conn.id}
        if name == "hold":
            return peerkit.hold(conn, cmd)
        if name == "client":
            for key in ("name", "msgtypes", "version", "domain"):
                if key in cmd:
                    setattr(conn, key, cmd[key])
            return {"conn": conn.id}
        return {"ok": False, "error": "unknown command %r" % name}

    def stop(self):
        self.stopping = True
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass


def delayed(items, ms):
    """The items with `ms` more delay before the first."""
    for i, item in enumerate(items):
        if i == 0:
            item = dict(item, delay_ms=item.get("delay_ms", 0) + ms)
        yield item


# ---- admin storage of the logon-group layer: the storage model runs the
# blocks; a test fills it with entries (integers, short texts as internal
# value bytes or text, long texts) through the "storage" command.

def storage_executor(peer):
    ex = getattr(peer, "storage_exec", None)
    if ex is None:
        ex = peer.storage_exec = adtl_model.Executor()
        ex.h.setup(200, 200, 200)
    return ex


def storage_command(peer, cmd):
    """{"cmd": "storage", "clear": bool, "intg": [[name, [10 ints]]],
    "text": [[name, text or {"hex": 80 internal bytes}]], "groups": [group
    records, see lgfav_units], "ltext": [[name, text]],
    "delete": [[kind 0..2, name]]}: the entries' names are blank-padded to 20."""
    with peer.lock:
        if cmd.get("clear"):
            peer.storage_exec = None
        ex = storage_executor(peer)
        ia, ta, la = ex.h.area

        def name_units(name):
            return tuple(ord(c) for c in (name + " " * 20)[:20])

        def put(area, start, name, value):
            units = name_units(name)
            i = area.find(units)
            if i < 0:
                i = area.take(start)
            area.slots[i] = [units, value]
            area.repeek()

        for name, vals in cmd.get("intg", []):
            put(ia, 0, name, [int(v) for v in vals])
        for name, value in cmd.get("text", []):
            if isinstance(value, dict):
                raw = (bytes.fromhex(value["hex"]) + b" \x00" * 40)[:80]
                units = tuple(struct.unpack("<40H", raw))
            else:
                units = tuple(ord(c) for c in (value + " " * 40)[:40])
            put(ta, 0 if units[:9] == adtl_model.EYE else 100, name, units)
        for g in cmd.get("groups", []):
            put(ta, 0, g["name"], lgfav_units(g))
        for name, value in cmd.get("ltext", []):
            put(la, 0, name, [ord(c) for c in (value + " " * 200)[:200]])
        for kind, name in cmd.get("delete", []):
            area = ex.h.area[int(kind)]
            i = area.find(name_units(name))
            if i >= 0:
                area.slots[i] = None
                area.repeek()
        return {"intg": ia.peek, "text": ta.peek, "ltext": la.peek}


def lgfav_units(g):
    """A group record (LGFAV) as the 40 units of its short text: "LG_EYECAT",
    the version byte at 18, then by version: 1-2 the IPv4 address at 19, the
    port at 27 (network order), the release units at 30, id 38, type 39, time
    to reread 40 and logons 42 (signed, big-endian); 3-4 the 16 address bytes
    at 38, and 4 id 21, type 22, time 23, logons 25."""
    v = bytearray(" ".encode("utf-16-le") * 40)
    put_lgfav_text(v, 0, "LG_EYECAT")
    version = int(g.get("version", 4))
    v[18] = version & 0xFF
    v[27:29] = struct.pack(">H", int(g.get("port", 3200)) & 0xFFFF)
    put_lgfav_text(v, 30, (g.get("release", "753") + "    ")[:4])
    ip = g.get("ip", "127.0.0.1")
    mapped = bytes(10) + b"\xff\xff" + socket.inet_aton(ip) if "." in ip else socket.inet_pton(socket.AF_INET6, ip)
    ident, typ = int(g.get("id", 1)) & 0xFF, int(g.get("type", 0)) & 0xFF
    times = struct.pack(">hh", int(g.get("time_reread", 300)), int(g.get("logon_reread", 5)))
    if version <= 2:
        v[19:23] = mapped[12:16]
        v[38], v[39] = ident, typ
        v[40:44] = times
    else:
        v[38:54] = mapped
        if version == 4:
            v[21], v[22] = ident, typ
            v[23:27] = times
    return tuple(struct.unpack("<40H", bytes(v)))


def put_lgfav_text(v, at, text):
    for i, ch in enumerate(text):
        v[at + 2 * i:at + 2 * i + 2] = struct.pack("<H", ord(ch))


def storage_items(peer, conn, req, payload, opts):
    """A block of storage requests answered by the model; None for a block
    that holds another opcode."""
    block = payload[req["hdr_len"]:]
    try:
        count = int(block[25:36])
    except ValueError:
        return None
    count = min(count, (len(block) - 36) // 104)
    if count < 1 or any(block[36 + 104 * r] != 21 for r in range(count)):
        return None
    mode = int(peer.settings.storage.get("mode", 2))
    with peer.lock:
        out, _ = storage_executor(peer).exec_records(
            [block[36 + 104 * r:36 + 104 * (r + 1)] for r in range(count)], mode)
    reply = adrec.block_header(len(out), typ=2) + b"".join(out)
    t = {"msflag": w.MS_ADMIN, "msiflag": 5, "data": reply.hex()}
    t.update({k: v for k, v in opts.items() if k != "auto"})
    return list(peer.expand(conn, req, payload, [t]))


def internal_text(rec):
    """The body of an internal record (204 bytes) as text."""
    return rec[4:204].decode("utf-16-le", "replace")


def decode_admin_block(data):
    """An admin block's header and records, read with the independent oracle."""
    out = {"ad_len": len(data)}
    if len(data) < 36:
        out["ad_ok"] = False
        return out
    out.update(ad_eyecatcher=data[0:12] == b"AD-EYECATCH\x00", ad_version=data[12], ad_type=data[13],
               ad_rec_size=adrec.num_field_value(data[14:25].decode("latin-1")),
               ad_count=adrec.num_field_value(data[25:36].decode("latin-1")))
    # The oracle reads what a writer of blocks writes; text that is no UTF-8
    # at all it does not take, and the record then shows no text.
    try:
        rc, _ = adrec.read_block(data)
    except ValueError:
        rc = -1
    out["ad_ok"] = rc == 0
    recs = []
    for i in range(max(0, min(out["ad_count"], (len(data) - 36) // 104))):
        ext = data[36 + 104 * i:36 + 104 * (i + 1)]
        rec = {"opcode": ext[0], "ser": ext[1], "ex": ext[2], "errno": ext[3], "body_hex": ext[4:].hex()}
        try:
            internal = adrec.rec_to_int(ext, bytes(4) + " ".encode("utf-16-le") * 100)
            rec["text"] = internal_text(internal).rstrip(" ")
        except ValueError:
            rec["text"] = None
        recs.append(rec)
    out["ad_records"] = recs
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak TLS with this certificate and key")
    ap.add_argument("--serve", action="store_true", help="answer as a message server from the start")
    ap.add_argument("--deadline", type=float, default=30.0, help="seconds of silence from the test that end it")
    args = ap.parse_args()
    peer = Peer(tls=args.tls)
    peer.settings.serve = args.serve
    peer.settings.deadline_s = args.deadline
    ports = peer.listen()
    out_lock = threading.Lock()

    def say(obj):
        with out_lock:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    def watchdog():
        while True:
            time.sleep(0.2)
            if not peer.busy and time.monotonic() - peer.last_sign > peer.settings.deadline_s:
                say({"event": "deadline"})
                peer.stop()
                os._exit(2)

    threading.Thread(target=watchdog, daemon=True).start()
    peerkit.command_loop(ports, peer.command, say)
    peer.stop()
    os._exit(0)


if __name__ == "__main__":
    main()
