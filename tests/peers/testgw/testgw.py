#!/usr/bin/env python3
"""A stand-in gateway for tests, driven by JSON lines on stdin and stdout.

It listens on 127.0.0.1 and ::1 (ports chosen by the system), with --uds PATH
on a UNIX-domain socket and with --tls CHAIN KEY for TLS (1.2 at most) on
127.0.0.1; its first output line names them:
  {"event": "ready", "tcp4": PORT, "tcp6": PORT, "uds": PATH, "tls4": PORT}
Every later input line is one command object with "cmd" (and an optional "id",
echoed); every command gets one output line {"id": .., "ok": true|false, ...}.
The commands are listed in README.md beside this file.

The gateway answers the connect buffer, then plays its side of every request
by the function code (see Gateway.on_message); faults are injected per
request with "inject". It records every message in both directions.
"""
import argparse
import collections
import hashlib
import os
import queue
import select
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gwwire as w  # noqa: E402
import peerkit  # noqa: E402
from peerkit import now  # noqa: E402
# Commands that act on one connection.
CONN_COMMANDS = {"close", "niping", "send", "reply", "queue", "regtp", "canctp", "vunping", "hold"}


def fn_code(value):
    if value is None:
        return None
    if isinstance(value, int):
        return value
    return w.F[value] if value in w.F else int(value)


class Conv:
    """One conversation as the gateway sees it (a client's, or the one a
    registration runs after VUN_REGTP)."""

    def __init__(self, conn, conv_id, conn_idx):
        self.conn = conn
        self.conv_id = conv_id
        self.conn_idx = conn_idx
        self.tp = ""
        self.streaming = False
        self.pending = None  # the outstanding receive-type request: (header, requested length)
        self.inbox = collections.deque()  # replies waiting for a receive
        self.partner = None
        self.unpaired_out = []  # relay data sent before a partner accepted
        self.init_hdr = None
        self.init_params = {}
        self.ended = False
        self.has_turn = True  # a client starts in send state; an accepted conversation does not
        self.echo_buf = b""  # echo mode: data sent since the last receive


class Conn:
    def __init__(self, gw, cid, sock, family, epoch):
        self.waker = peerkit.Waker()  # first: setting close_req or hold pokes it
        self.gw = gw
        self.id = cid
        self.sock = sock
        self.family = family
        self.epoch = epoch  # the gateway's epoch when its listener opened
        self.send_lock = threading.Lock()
        self.version = 6
        self.kind = "new"
        self.req_type = None
        self.conv = None
        self.reg_tp = None
        self.reg_state = None  # "init", "waiting", "running" for registrations
        self.close_req = None
        self.closed = threading.Event()
        self.rbuf = bytearray()  # appended and taken from the front without copying the rest
        # Digests of the conversation data in each direction ("digest").
        self.sha_in = hashlib.sha256()
        self.sha_out = hashlib.sha256()
        self.bytes_in = 0
        self.bytes_out = 0
        self.broken = False
        self.hold = False  # reading paused ("hold")
        self.holding = threading.Event()  # the reader saw the hold
        # A TLS connection is one OpenSSL connection: its reader and writer
        # take turns under this lock, on a non-blocking socket.
        self.tls = isinstance(sock, ssl.SSLSocket)
        self.io_lock = threading.Lock()
        self.outq = queue.Queue()
        self.writer_thread = threading.Thread(target=self.writer, daemon=True)
        self.writer_thread.start()

    # The reader looks at these whenever it is woken; setting one wakes it.
    close_req = peerkit.poking("close_req")
    hold = peerkit.poking("hold")

    # -- output

    def send(self, payload, split=None, pause_ms=0, ni_len=None, framed=True, kind="raw", fields=None):
        """One message: length prefix and payload, optionally in parts with pauses
        between. The connection's writer thread sends it, in order, so that a
        pause holds up neither the control nor the reading side."""
        if framed:
            wire = struct.pack(">I", len(payload) if ni_len is None else ni_len) + payload
        else:
            wire = payload
        parts = []
        if split:
            at = 0
            for n in split:
                parts.append(wire[at:at + 4 + n] if not parts and framed else wire[at:at + n])
                at += len(parts[-1])
            parts.append(wire[at:])
        else:
            parts = [wire]
        rec = {"dir": "out", "kind": kind, "len": len(payload), "hex": payload.hex()}
        rec.update(fields or {})
        self.outq.put((parts, pause_ms, rec))

    def writer(self):
        while True:
            item = self.outq.get()
            if item is None:
                return
            parts, pause_ms, rec = item

            def write(parts=parts, pause_ms=pause_ms):
                for i, part in enumerate(parts):
                    if i and pause_ms:
                        time.sleep(pause_ms / 1000.0)
                    if part and not self.broken:
                        self.send_bytes(part)

            if peerkit.write_recorded(lambda r: self.gw.record(self, r), self.gw.log, rec, write):
                self.broken = True

    def send_bytes(self, data):
        if not self.tls:
            self.sock.sendall(data)
            return
        view = memoryview(data)
        while view:
            with self.io_lock:
                try:
                    # An unfinished record is offered again with the same bytes.
                    n = self.sock.send(view[:16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    n = 0
            if n:
                view = view[n:]
            else:
                select.select([], [self.sock], [], 0.05)

    def recv_some(self):
        """Bytes, b"" at the end, or None when a TLS record is not complete yet."""
        if not self.tls:
            return self.sock.recv(65536)
        with self.io_lock:
            try:
                return self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return None
            except ssl.SSLError:
                return b""

    def stop_writer(self, timeout=10):
        """Lets the writer finish what is queued, then end."""
        self.outq.put(None)
        self.writer_thread.join(timeout)

    def send_appc(self, fields, data=b"", version=None, fault=None):
        """A reply header in the agreed version (or the fault's), then the data."""
        fault = fault or {}
        f = dict(fields)
        f.update(fault.get("fields", {}))
        for key in ("appc_rc", "vun_rc", "rec_len"):
            if key in fault:
                f[key] = fault[key]
        if "info" in fault:
            f["info"] = f.get("info", 0) | fault["info"]
        if "extra" in fault:
            data = data + bytes((i * 7) & 0xFF for i in range(fault["extra"]))
        if fault.get("err_info") is not None:
            info = fault["err_info"] if isinstance(fault["err_info"], dict) else {}
            data = w.err_record(info, fault.get("err_pad", 0))
            f["info"] = f.get("info", 0) | w.WITH_ERR_INFO
            f.setdefault("appc_rc", 20)
            f.setdefault("vun_rc", 236)
        v = fault.get("version", version if version is not None else self.version)
        payload = w.header(v, **f) + data
        if "size" in fault:
            n = fault["size"]
            payload = payload[:n] + bytes(max(0, n - len(payload)))
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        dec = w.parse_header(payload, v) or {}
        self.send(payload, split=fault.get("split"), pause_ms=fault.get("pause_ms", 0),
                  ni_len=fault.get("ni_len"), kind="appc", fields=dec)

    # -- input

    def read_frame(self):
        """The next NI message's payload, None at the end. NI_PING is answered
        (unless switched off) and recorded; so is NI_PONG."""
        while True:
            while len(self.rbuf) < 4 or len(self.rbuf) < 4 + struct.unpack(">I", self.rbuf[:4])[0]:
                if self.close_req:
                    return None
                if self.hold:
                    self.holding.set()
                    time.sleep(0.02)
                    continue
                self.holding.clear()
                # Decrypted bytes wait inside the TLS connection, not on the socket.
                if not (self.tls and self.sock.pending()):
                    try:
                        if not self.waker.wait(self.sock):
                            continue
                    except (OSError, ValueError):
                        return None
                try:
                    piece = self.recv_some()
                except OSError:
                    piece = b""
                if piece is None:
                    continue
                if not piece:
                    if self.rbuf:
                        self.gw.record(self, {"dir": "in", "kind": "partial", "len": len(self.rbuf),
                                              "hex": self.rbuf.hex()})
                    return None
                self.rbuf += piece
            n = struct.unpack(">I", self.rbuf[:4])[0]
            payload = bytes(self.rbuf[4:4 + n])
            del self.rbuf[:4 + n]
            if payload in (w.NI_PING, w.NI_PONG):
                self.gw.record(self, {"dir": "in", "kind": "probe", "len": 8, "hex": payload.hex(),
                                      "probe": payload[:7].decode()})
                if payload == w.NI_PING and self.gw.pong:
                    self.send(w.NI_PONG, kind="probe", fields={"probe": "NI_PONG"})
                continue
            return payload

    def finish(self):
        how = self.close_req or "fin"
        if how == "rst":
            self.broken = True  # a reset drops what is still queued
        self.stop_writer()
        # Recorded before the client can see the end.
        self.gw.record(self, {"dir": "out", "kind": "close", "how": how})
        try:
            if how == "rst":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass
        self.waker.close()
        self.closed.set()


class Gateway:
    def __init__(self, uds=None, tls=None):
        self.tls_ctx = None
        if tls:
            self.tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            self.tls_ctx.load_cert_chain(*tls)
        self.lock = threading.RLock()
        self.log = peerkit.Records(quiet_keys=("hex", "data_hex", "params_hex"),
                                   match_value=lambda key, want: fn_code(want) if key == "function" else want)
        self.conns = {}
        self.next_conn = 1
        self.next_conv = 1
        self.set_defaults()
        self.listeners = {}
        self.uds = uds
        # A "reset" starts a new epoch: connections of listeners opened before
        # it are stale (see reset).
        self.epoch = 0

    def set_defaults(self):
        self.pong = True
        self.relay = False
        self.after_deallocate = "close"
        self.after_unregtp = "close"
        self.cancel_stale = 1
        self.streaming = True
        self.tp_name = None
        self.echo = False
        self.quiet = False
        self.alloc_codepage = "4103"
        self.connect_default = {}
        self.connect_queue = collections.deque()
        self.injects = []

    # -- records

    def record(self, conn, rec, epoch=None):
        """Keeps a record of conn (epoch: of a record without a connection);
        one of an earlier epoch is stale."""
        if epoch is None:
            epoch = conn.epoch if conn else self.epoch
        with self.log.lock:
            self.log.quiet = self.quiet
            return self.log.add(conn.id if conn else 0, rec, stale=epoch < self.epoch)

    # -- listeners

    def start(self):
        return self.open_listeners()

    def reset(self):
        """Makes a test case's start exact, whatever the cases before left:
        settings back to their defaults, injected faults and connect answers
        dropped, every record so far handed out, and fresh listeners (new
        ports, the UDS path bound anew, "listen_uds" ones closed). Whatever
        reaches an earlier listener, even a connection the kernel completes
        or the accept thread takes after this, belongs to an earlier epoch:
        its records are stale, and commands without "conn", "conns" and the
        relay's pairing never pick it."""
        with self.lock:
            self.set_defaults()
            old = list(self.listeners.values())
            with self.log.lock:
                self.epoch += 1
                nxt = self.log.forget()
            self.listeners = {}
            ports = self.open_listeners()
        for s in old:
            try:
                # Wakes the accept thread, which then ends.
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        return dict(ports, next=nxt)

    def open_listeners(self):
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s4.bind(("127.0.0.1", 0))
        self.listeners["tcp4"] = s4
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind(("::1", 0))
            self.listeners["tcp6"] = s6
        except OSError:
            pass
        if self.tls_ctx:
            st = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            st.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            st.bind(("127.0.0.1", 0))
            self.listeners["tls4"] = st
        if self.uds:
            try:
                os.unlink(self.uds)
            except FileNotFoundError:
                pass
            su = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            su.bind(self.uds)
            self.listeners["uds"] = su
        for name, s in self.listeners.items():
            s.listen(64)
            threading.Thread(target=self.accept_loop, args=(s, name, self.epoch), daemon=True).start()
        return {"tcp4": s4.getsockname()[1],
                "tcp6": self.listeners["tcp6"].getsockname()[1] if "tcp6" in self.listeners else 0,
                "uds": self.uds or "",
                "tls4": self.listeners["tls4"].getsockname()[1] if "tls4" in self.listeners else 0}

    def accept_loop(self, lsock, family, epoch):
        while True:
            try:
                sock, peer = lsock.accept()
            except OSError:
                return
            if family != "uds":
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            rec = {"dir": "in", "kind": "accept", "family": family}
            if family == "tls4":
                sock = self.handshake(sock, rec)
                if sock is None:
                    self.record(None, dict(rec, peer=peer[0], peer_port=peer[1]), epoch)
                    continue
            with self.lock:
                conn = Conn(self, self.next_conn, sock, family, epoch)
                self.next_conn += 1
                self.conns[conn.id] = conn
            if family != "uds":
                rec["peer"] = peer[0]
                rec["peer_port"] = peer[1]
            self.record(conn, rec)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def handshake(self, sock, rec):
        """The server side of a TLS handshake, in the accept thread: the TLS
        socket (non-blocking from then on), or None with the failure in rec."""
        sock.settimeout(20)
        try:
            tls = self.tls_ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            rec["tls_error"] = str(e)
            sock.close()
            return None
        rec["version"] = tls.version()
        rec["suite"] = tls.cipher()[0]
        tls.setblocking(False)
        return tls

    # -- one connection

    def connect_options(self, conn):
        """The answer settings for conn; a queued answer goes only to a
        connection of the current epoch, never to a stale one."""
        with self.lock:
            opts = dict(self.connect_default)
            if self.connect_queue and conn.epoch == self.epoch:
                opts.update(self.connect_queue.popleft())
            return opts

    def serve(self, conn):
        try:
            self.serve_inner(conn)
        finally:
            with self.lock:
                if conn.conv and not conn.conv.ended:
                    self.end_conv(conn.conv, closed=True)
            conn.finish()

    def serve_inner(self, conn):
        first = conn.read_frame()
        if first is None:
            return
        rec = w.parse_connect(first)
        conn.req_type = rec.get("req_type")
        self.record(conn, dict(rec, dir="in", kind="connect", hex=first.hex()))
        opts = self.connect_options(conn)
        if opts.get("delay_ms"):
            time.sleep(opts["delay_ms"] / 1000.0)
        if opts.get("close"):
            conn.close_req = opts["close"]
            return
        if conn.req_type == w.GW_CHECK_GATEWAY:
            conn.kind = "check"
            while conn.read_frame() is not None:
                pass
            return
        self.answer_connect(conn, first, opts)
        if opts.get("error"):
            self.drain(conn)
            return
        if conn.req_type in (w.GW_REGISTER_TP, w.GW_GET_NO_REGISTER_TP, w.GW_CANCEL_REGISTER_TP):
            blk = conn.read_frame()
            if blk is None:
                return
            info = w.parse_reg_block(blk)
            self.record(conn, dict(info, dir="in", kind="reg_block", hex=blk.hex()))
            if conn.req_type == w.GW_REGISTER_TP:
                with self.lock:
                    conn.kind = "registration"
                    conn.reg_tp = info["reg_tp"]
                    conn.reg_state = "init"
            else:
                count = opts.get("count", [1, 1, 0, 0] if conn.req_type == 14 else [1, 1])
                ans = b"".join(struct.pack(">h", v) for v in count)
                ans = (ans + bytes(8))[:opts.get("count_len", 8)]
                conn.send(ans, kind="count")
                self.drain(conn)
                return
        elif conn.req_type == w.GW_SEND_INFO:
            self.drain(conn)
            return
        else:
            conn.kind = "client"
            cid = rec.get("conv_id", "        ")
            if cid.strip():
                # A program the gateway started connects back with its conversation.
                with self.lock:
                    conn.conv = Conv(conn, cid, rec.get("conn_idx", -1))
        while True:
            msg = conn.read_frame()
            if msg is None:
                return
            self.on_message(conn, msg)

    def drain(self, conn):
        while conn.read_frame() is not None:
            pass

    def answer_connect(self, conn, first, opts):
        record = None
        if opts.get("error") and opts.get("err_info", True) is not False:
            info = opts.get("err_info") if isinstance(opts.get("err_info"), dict) else {}
            record = w.err_record(info, opts.get("err_pad", 0))
        ans = w.connect_answer(first, version=opts.get("version", 6),
                               accept_info=opts.get("accept_info", 0xFB),
                               accept_info2=opts.get("accept_info2", 0x0E),
                               codepage=opts.get("codepage", "4103"), error=opts.get("error", 0),
                               echo=opts.get("echo", 0), err_record=record, base=opts.get("base", "copy"))
        if conn.req_type == w.GW_SEND_INFO:
            ans = bytearray(ans[:len(first)])
            ans[2:6] = w.hexbytes(opts.get("info", "00010002"))
            ans = bytes(ans)
        if "length" in opts:
            ans = (ans + bytes(max(0, opts["length"] - len(ans))))[:opts["length"]]
        conn.version = opts.get("version", 6)
        conn.send(ans, split=opts.get("split"), pause_ms=opts.get("pause_ms", 0), kind="answer",
                  fields={"version": conn.version})
        if opts.get("echo"):
            back = conn.read_frame()
            self.record(conn, {"dir": "in", "kind": "echo", "len": len(back or b""),
                               "hex": (back or b"").hex(), "echo_ok": back == ans})

    # -- requests

    def take_inject(self, conn, fn):
        with self.lock:
            for inj in self.injects:
                if inj["on"] is not None and inj["on"] != fn:
                    continue
                if inj.get("conn") not in (None, conn.id):
                    continue
                inj["count"] -= 1
                if inj["count"] <= 0:
                    self.injects.remove(inj)
                return inj["fault"]
        return None

    def new_conv(self, conn, conn_idx=None):
        with self.lock:
            n = self.next_conv
            self.next_conv += 1
        return Conv(conn, "%08d" % (40000000 + n), conn_idx if conn_idx is not None else n)

    def reply_fields(self, conv, h):
        return {"function": h["function"], "protocol": h["protocol"], "mode": 0,
                "conv_id": conv.conv_id if conv else h["conv_id"],
                "conn_idx": conv.conn_idx if conv else h["conn_idx"],
                "comm_idx": h["comm_idx"], "dt_counter": h["dt_counter"]}

    def on_message(self, conn, msg):
        h, data, params = w.split_message(msg, conn.version)
        dec = w.decode_message(msg, conn.version)
        rec = dict(dec, dir="in", kind="appc", len=len(msg), hex=msg.hex())
        if h is None:
            self.record(conn, rec)
            return
        fn = h["function"]
        fault = self.take_inject(conn, fn) or {}
        action = fault.get("action")
        with self.lock:
            # One step: whoever has seen the record finds its data in "digest".
            self.record(conn, rec)
            if fn in (7, 8, 203, 204) and data and action not in ("fin", "rst", "ignore"):
                conn.sha_in.update(data)
                conn.bytes_in += len(data)
        if action in ("fin", "rst"):
            conn.close_req = action
            return
        if action == "ignore":
            return
        if conn.kind == "registration" and fn in (208, 209, 210):
            return self.on_registration(conn, h, fault)
        conv = conn.conv
        if fn in (1, 202):
            return self.on_init(conn, h, data, params, fault)
        if conv is None:
            conv = conn.conv = self.new_conv(conn, h["conn_idx"])
        if fn in (7, 8, 203, 204) and data and self.echo:
            conv.echo_buf += data
        if fn == 5:
            f = self.reply_fields(conv, h)
            f.update(info3=w.GW_WITH_CODE_PAGE, codepage=fault.get("codepage", self.alloc_codepage),
                     info4=w.GW_WITH_STREAMING if conv.streaming else 0)
            return conn.send_appc(f, fault=fault)
        if fn in (7, 8):
            self.push(conv, data, turn=False)
            if fn == 7 and h["info"] & w.SYNC_CPIC_FUNCTION:
                f = self.reply_fields(conv, h)
                f["req_to_send"] = 0
                conn.send_appc(f, fault=fault)
            return
        if w.asks_data(h):
            # Whether this request passes the turn is settled before it can be
            # answered: the partner's answer to it (delivered by the partner's
            # thread) may bring the turn back, which this request never had.
            self.push(conv, data, turn=True)
            with self.lock:
                conv.pending = (h, w.requested_length(h, params), fault)
                if self.echo:
                    conv.inbox.append({"data": conv.echo_buf})
                    conv.echo_buf = b""
            return self.deliver(conv)
        if fn in (203, 204):
            self.push(conv, data, turn=False)
            if fn == 203 and h["info"] & w.SYNC_CPIC_FUNCTION:
                # A combined send that waits without receiving: a plain answer.
                f = self.reply_fields(conv, h)
                f.update(data_received=0, rec_len=0, status_received=0, rts_received=0)
                conn.send_appc(f, fault=fault)
            return
        if fn == 11:
            return self.on_deallocate(conn, conv, h, fault)
        if fn == 213:
            return self.on_cancel(conn, conv, h, fault)
        if fn == 25:
            name = (self.tp_name or conv.tp or "ZADOVED").encode("utf-8")
            f = self.reply_fields(conv, h)
            f["length_48"] = len(name)
            return conn.send_appc(f, name, fault=fault)
        if fn == 205:
            return conn.send_appc(self.reply_fields(conv, h), fault=fault)
        # FLUSH, VUN_CANCELED, the set calls and anything else: absorbed.

    def on_init(self, conn, h, data, params, fault):
        p = w.parse_cminit(params) if params else {}
        with self.lock:
            conv = conn.conv
            if conv is None:
                conv = conn.conv = self.new_conv(conn)
            conv.tp = p.get("long_tp") or h.get("tp", "")
            conv.streaming = bool(self.streaming and p.get("streaming") == 1)
            conv.init_hdr, conv.init_params = h, dict(p, raw=params)
        f = self.reply_fields(conv, h)
        f["info4"] = w.GW_WITH_STREAMING if conv.streaming else 0
        f["comm_idx"] = h["comm_idx"]
        conn.send_appc(f, fault=fault)
        if self.relay:
            self.pair(conv)

    def on_registration(self, conn, h, fault):
        fn = h["function"]
        with self.lock:
            if fn == 209:
                conn.reg_state = "waiting"
            elif fn == 210:
                conn.reg_state = "init"
                conn.conv = None
            elif fn == 208:
                conn.reg_state = None
                if self.after_unregtp != "chatter":
                    conn.close_req = conn.close_req or "fin"
        if fn == 208 and self.after_unregtp == "chatter":
            # Keeps sending for 5 s after the unregister, then closes.
            end = time.monotonic() + 5.0
            while time.monotonic() < end and not conn.close_req and not conn.broken:
                conn.send_appc({"function": 206, "protocol": 3, "conv_id": "CHATTER1"}, b"chatter-chatter!")
                time.sleep(0.002)
            conn.close_req = conn.close_req or "fin"
        if fn == 209 and self.relay:
            with self.lock:
                waiting = [c.conv for c in self.conns.values()
                           if c.kind == "client" and c.conv and c.conv.partner is None
                           and not c.conv.ended and c.conv.tp == conn.reg_tp and c.epoch == conn.epoch]
            for conv in waiting:
                if self.pair(conv):
                    break

    def find_registration(self, tp, epoch):
        with self.lock:
            for c in self.conns.values():
                if c.kind == "registration" and c.reg_tp == tp and c.reg_state == "waiting" \
                        and c.epoch == epoch and not c.closed.is_set():
                    return c
        return None

    def pair(self, conv):
        reg = self.find_registration(conv.tp, conv.conn.epoch)
        if reg is None:
            return False
        h = conv.init_hdr
        snc = bool(h and h["info2"] & w.SNC_INIT_PHASE)
        dt = conv.init_params.get("raw", b"")
        dt_ok = bool(h and h["info3"] & w.GW_DIST_TRACE and len(dt) >= 340)
        # The client initiates the security context: the server accepts it.
        opts = {"snc": {"role": 2} if snc else False, "conv_id": conv.conv_id, "streaming": conv.streaming}
        if dt_ok:
            full = bytes(373 - len(dt)) + dt if len(dt) < 373 else dt
            opts["dt_hex"] = full[33:78].hex()
        server = self.send_regtp(reg, opts)
        with self.lock:
            conv.partner, server.partner = server, conv
            # What the client sent before the pairing is queued in the same
            # step: a later send (the client's thread) cannot get ahead of it.
            for item in conv.unpaired_out:
                self.enqueue(conv, item["data"], item["turn"], item.get("dealloc", False))
            conv.unpaired_out = []
        self.deliver(server)
        return True

    def send_regtp(self, reg, opts):
        """VUN_REGTP on a waiting registration: header, then the SNC block and the DT block on demand."""
        with self.lock:
            conv = Conv(reg, opts.get("conv_id") or self.new_conv(reg).conv_id, opts.get("conn_idx", 0))
            if opts.get("conn_idx") is None:
                conv.conn_idx = self.next_conv
                self.next_conv += 1
            conv.streaming = bool(opts.get("streaming"))
            conv.has_turn = False
            reg.conv = conv
            reg.reg_state = "running"
        f = {"function": 207, "protocol": opts.get("protocol", 3), "conv_id": conv.conv_id,
             "conn_idx": conv.conn_idx, "trace": opts.get("trace", 0),
             "appc_rc": opts.get("appc_rc", 0), "vun_rc": opts.get("vun_rc", 0),
             "info4": w.GW_WITH_STREAMING if conv.streaming else 0}
        body = b""
        if opts.get("snc"):
            f["info2"] = w.SNC_INIT_PHASE
            body += w.snc_block(**opts["snc"]) if isinstance(opts["snc"], dict) else w.snc_block()
        if opts.get("dt") or opts.get("dt_hex"):
            f["info3"] = w.GW_DIST_TRACE
            if opts.get("dt_hex"):
                body += bytes.fromhex(opts["dt_hex"])
            else:
                body += w.dt_block(**opts["dt"]) if isinstance(opts["dt"], dict) else w.dt_block()
        fault = {"size": opts["length"]} if "length" in opts else {}
        reg.send_appc(f, body, fault=fault)
        return conv

    # -- data between the two sides, or from "queue"

    def push(self, conv, data, turn, dealloc=False):
        """Data one side sent become the reply to the other side's receive."""
        if not self.relay:
            return
        with self.lock:
            partner = conv.partner
            if partner is None:
                conv.unpaired_out.append({"data": data, "turn": turn, "dealloc": dealloc})
                return
            if not self.enqueue(conv, data, turn, dealloc):
                return
        self.deliver(partner)

    def enqueue(self, conv, data, turn, dealloc):
        """push's step under the lock: into the partner's inbox; False when
        there was nothing to queue."""
        box = conv.partner.inbox
        if turn:
            # A receive passes the turn only from the side that holds it.
            turn = conv.has_turn
            conv.has_turn = False
        if dealloc:
            box.append({"appc_rc": w.CM_DEALLOCATED_NORMAL, "data": b"", "data_received": 0,
                        "status_received": 0})
        elif turn and not data and box and box[-1].get("relay") and not box[-1]["status_received"]:
            box[-1]["status_received"] = 1
        elif data or turn:
            box.append({"relay": True, "data": data, "data_received": 2 if data else 0,
                        "status_received": 1 if turn else 0})
        else:
            return False
        return True

    def deliver(self, conv):
        with self.lock:
            if conv.pending is None or not conv.inbox or conv.ended:
                return
            h, _, fault = conv.pending
            item = conv.inbox.popleft()
            conv.pending = None
            if item.get("status_received") == 1:
                conv.has_turn = True  # the partner passed the turn
            data = item.get("data", b"")
            conv.conn.sha_out.update(data)
            conv.conn.bytes_out += len(data)
        f = self.reply_fields(conv, h)
        f.update(data_received=item.get("data_received", 2 if data else 0), rec_len=len(data),
                 status_received=item.get("status_received", 0), rts_received=0,
                 appc_rc=item.get("appc_rc", 0), vun_rc=item.get("vun_rc", 0))
        f.update(item.get("fields", {}))
        merged = dict(fault)
        merged.update(item.get("fault", {}))
        conv.conn.send_appc(f, data, fault=merged)

    def end_conv(self, conv, closed=False):
        conv.ended = True
        partner = conv.partner
        if partner is not None and not partner.ended:
            self.push(conv, b"", False, dealloc=True)

    def on_deallocate(self, conn, conv, h, fault):
        with self.lock:
            if not conv.ended:
                self.end_conv(conv)
        mode = fault.get("after", self.after_deallocate)
        if conn.kind == "registration":
            return  # the registration stays; UNACCPTP follows
        if mode == "open":
            return
        if mode in ("474", "731", 474, 731):
            f = self.reply_fields(conv, h)
            f.update(function=11, appc_rc=w.CM_DEALLOCATED_ABEND, vun_rc=int(mode))
            conn.send_appc(f, version=6)
        elif mode == "chatter":
            end = time.monotonic() + fault.get("chatter_s", 5.0)
            while time.monotonic() < end and not conn.close_req and not conn.broken:
                f = self.reply_fields(conv, h)
                f.update(function=9, data_received=2, rec_len=16)
                conn.send_appc(f, b"chatter-chatter!")
                time.sleep(0.002)
        conn.close_req = conn.close_req or "fin"

    def on_cancel(self, conn, conv, h, fault):
        stale = fault.get("stale", self.cancel_stale)
        with self.lock:
            pending = conv.pending
            conv.pending = None
        if pending and stale:
            for _ in range(stale):
                ph = pending[0]
                f = self.reply_fields(conv, ph)
                f.update(data_received=0, rec_len=0, status_received=0)
                conn.send_appc(f)
        f = self.reply_fields(conv, h)
        f["appc_rc"] = w.CM_CANCEL_REQUEST
        conn.send_appc(f, fault=fault)

    # -- control

    def conn_of(self, cmd):
        with self.lock:
            if "conn" in cmd:
                return self.conns[int(cmd["conn"])]
            if "tp" in cmd:
                for c in self.conns.values():
                    if c.kind == "registration" and c.reg_tp == cmd["tp"] and c.epoch == self.epoch \
                            and not c.closed.is_set():
                        return c
            # The newest open connection of this epoch.
            for c in sorted(self.conns.values(), key=lambda c: -c.id):
                if c.epoch == self.epoch and not c.closed.is_set():
                    return c
        raise KeyError("no connection")

    def command(self, cmd):
        res = self.log.command(cmd)
        if res is not None:
            return res
        name = cmd.get("cmd")
        if name == "connect":
            opts = {k: v for k, v in cmd.items() if k not in ("cmd", "id", "once")}
            with self.lock:
                if cmd.get("once"):
                    self.connect_queue.append(opts)
                else:
                    self.connect_default = opts
            return {}
        if name == "set":
            for key in ("pong", "relay", "after_deallocate", "after_unregtp", "cancel_stale", "streaming",
                        "tp_name", "alloc_codepage", "echo", "quiet"):
                if key in cmd:
                    setattr(self, key, cmd[key])
            return {}
        if name == "listen_uds":
            path = cmd["path"]
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            su = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            su.bind(path)
            su.listen(64)
            with self.lock:
                self.listeners["uds:" + path] = su
                epoch = self.epoch
            threading.Thread(target=self.accept_loop, args=(su, "uds", epoch), daemon=True).start()
            return {"path": path}
        if name == "inject":
            fault = dict(cmd.get("fault", {}))
            with self.lock:
                self.injects.append({"on": fn_code(cmd.get("on")), "conn": cmd.get("conn"),
                                     "count": cmd.get("count", 1), "fault": fault})
            return {}
        if name == "conns":
            with self.lock:
                return {"conns": [{"conn": c.id, "family": c.family, "kind": c.kind,
                                   "req_type": c.req_type, "version": c.version,
                                   "reg_tp": c.reg_tp, "reg_state": c.reg_state,
                                   "conv_id": c.conv.conv_id if c.conv else "",
                                   "pending": bool(c.conv and c.conv.pending),
                                   "closed": c.closed.is_set()}
                                  for c in self.conns.values() if c.epoch == self.epoch]}
        if name == "digest":
            conn = self.conn_of(cmd)
            with self.lock:
                return {"conn": conn.id, "in": conn.sha_in.hexdigest(), "out": conn.sha_out.hexdigest(),
                        "bytes_in": conn.bytes_in, "bytes_out": conn.bytes_out}
        if name == "reset":
            return self.reset()
        if name == "quit":
            return {"quit": True}
        if name not in CONN_COMMANDS:
            return {"ok": False, "error": "unknown command %r" % name}
        conn = self.conn_of(cmd)
        if name == "close":
            conn.close_req = cmd.get("how", "fin")
            conn.closed.wait(5)
            return {"conn": conn.id}
        if name == "hold":
            return peerkit.hold(conn, cmd)
        if name == "niping":
            conn.send(w.NI_PING, kind="probe", fields={"probe": "NI_PING"})
            return {"conn": conn.id}
        if name == "send":
            conn.send(w.hexbytes(cmd.get("hex", "")), split=cmd.get("split"), pause_ms=cmd.get("pause_ms", 0),
                      ni_len=cmd.get("ni_len"), framed=not cmd.get("unframed", False))
            return {"conn": conn.id}
        if name == "reply":
            return self.cmd_reply(conn, cmd)
        if name == "queue":
            return self.cmd_queue(conn, cmd)
        if name == "regtp":
            if conn.kind != "registration":
                return {"ok": False, "error": "not a registration"}
            conv = self.send_regtp(conn, cmd)
            return {"conn": conn.id, "conv_id": conv.conv_id, "conn_idx": conv.conn_idx}
        if name == "canctp":
            f = {"function": 211, "protocol": 3, "appc_rc": cmd.get("appc_rc", 0),
                 "vun_rc": cmd.get("vun_rc", 731), "conv_id": cmd.get("conv_id", "")}
            conn.send_appc(f)
            return {"conn": conn.id}
        if name == "vunping":
            f = {"function": 206, "protocol": 3, "conv_id": cmd.get("conv_id", "NIHDL001"),
                 "comm_idx": cmd.get("sysidx", 7)}
            conn.send_appc(f, version=cmd.get("version"))
            return {"conn": conn.id}
        return {"ok": False, "error": "unknown command %r" % name}

    def cmd_reply(self, conn, cmd):
        fault = {k: cmd[k] for k in ("split", "pause_ms", "ni_len", "version", "extra", "err_info", "err_pad",
                                     "size", "rec_len", "info", "appc_rc", "vun_rc") if k in cmd}
        if "raw" in cmd:
            conn.send(w.hexbytes(cmd["raw"]), split=cmd.get("split"), pause_ms=cmd.get("pause_ms", 0),
                      ni_len=cmd.get("ni_len"), framed=not cmd.get("unframed", False))
            return {"conn": conn.id}
        with self.lock:
            conv = conn.conv
            pending = conv.pending if conv else None
            if pending and cmd.get("consume", True):
                conv.pending = None
        if pending:
            f = self.reply_fields(conv, pending[0])
        else:
            f = {"function": 9, "protocol": 3, "conv_id": conv.conv_id if conv else "",
                 "conn_idx": conv.conn_idx if conv else -1}
        data = w.hexbytes(cmd.get("data", "")) if "data" in cmd else cmd.get("text", "").encode("utf-8")
        if f["function"] in (9, 10, 203, 202, 204):
            f.update(data_received=2 if data else 0, rec_len=len(data), status_received=0, rts_received=0)
        f.update(cmd.get("fields", {}))
        if "function" in cmd:
            f["function"] = fn_code(cmd["function"])
        conn.send_appc(f, data, fault=fault)
        return {"conn": conn.id}

    def cmd_queue(self, conn, cmd):
        with self.lock:
            if conn.conv is None:
                conn.conv = self.new_conv(conn)
            conv = conn.conv
            data = w.hexbytes(cmd.get("data", "")) if "data" in cmd else cmd.get("text", "").encode("utf-8")
            item = {"data": data, "fields": cmd.get("fields", {}), "fault": cmd.get("fault", {})}
            for key in ("data_received", "status_received", "appc_rc", "vun_rc"):
                if key in cmd:
                    item[key] = cmd[key]
            conv.inbox.append(item)
        self.deliver(conv)
        return {"conn": conn.id}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--uds", help="also listen on this UNIX-domain path")
    ap.add_argument("--tls", nargs=2, metavar=("CHAIN", "KEY"),
                    help="also listen for TLS on 127.0.0.1 with this certificate chain and key")
    args = ap.parse_args()
    gw = Gateway(uds=args.uds, tls=args.tls)
    peerkit.command_loop(gw.start(), gw.command)
    for s in gw.listeners.values():
        s.close()
    if gw.uds:
        try:
            os.unlink(gw.uds)
        except OSError:
            pass


if __name__ == "__main__":
    main()
