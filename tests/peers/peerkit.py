"""What the Python test peers (test gateway, test message server, the NI
peers) share: the record list with its matching, the JSON-line command loop,
the one-shot loopback listener and whole reads, and for their self-tests the
peer as a child process and a raw framed client."""
import json
import select
import socket
import struct
import subprocess
import sys
import threading
import time

START = time.monotonic()


def now():
    return round(time.monotonic() - START, 6)


class Records:
    """Every record a peer keeps, in order, each with `seq`, `conn` and `t`.
    `expect` hands each record out once; `forget` hands out all so far."""

    def __init__(self, quiet_keys=(), match_value=None):
        self.lock = threading.RLock()
        self.cv = threading.Condition(self.lock)
        self.items = []
        self.consumed = set()
        self.quiet = False  # records keep no message bytes
        self.quiet_keys = quiet_keys
        self.match_value = match_value  # (key, wanted value) -> the value to compare

    def add(self, conn_id, rec, stale=False):
        """The record as kept. A stale one (of a connection from before the
        last "reset") is kept for the log but never handed out."""
        with self.cv:
            rec = dict(rec)
            rec["seq"] = len(self.items)
            rec["conn"] = conn_id
            rec["t"] = now()
            if self.quiet:
                for key in self.quiet_keys:
                    rec.pop(key, None)
            if stale:
                rec["stale"] = True
                self.consumed.add(rec["seq"])
            self.items.append(rec)
            self.cv.notify_all()
        return rec

    def amend(self, seq, fields):
        """Adds fields to a kept record (what became known after it was
        made, e.g. that its write failed)."""
        with self.cv:
            self.items[seq].update(fields)
            self.cv.notify_all()

    def matches(self, rec, match):
        """A list means one of; a dict holds bounds ("ge", "le", "ne") and
        text tests ("contains", "prefix"); anything else must be equal."""
        for key, want in match.items():
            have = rec.get(key)
            if self.match_value is not None and not isinstance(want, (list, dict)):
                want = self.match_value(key, want)
            if isinstance(want, list):
                if have not in want:
                    return False
            elif isinstance(want, dict):
                if have is None:
                    return False
                if "ge" in want and not have >= want["ge"]:
                    return False
                if "le" in want and not have <= want["le"]:
                    return False
                if "ne" in want and not have != want["ne"]:
                    return False
                if "contains" in want and want["contains"] not in str(have):
                    return False
                if "prefix" in want and not str(have).startswith(want["prefix"]):
                    return False
            elif have != want:
                return False
        return True

    def expect(self, match, timeout_ms, since=0):
        end = time.monotonic() + timeout_ms / 1000.0
        with self.cv:
            while True:
                for rec in self.items[since:]:
                    if rec["seq"] not in self.consumed and self.matches(rec, match):
                        self.consumed.add(rec["seq"])
                        return rec
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(min(left, 1.0))

    def select(self, since=0, match=None):
        with self.lock:
            return [r for r in self.items[since:] if not r.get("stale") and self.matches(r, match or {})]

    def forget(self):
        with self.lock:
            self.consumed.update(range(len(self.items)))
            return len(self.items)

    def command(self, cmd):
        """The record commands every peer has; None for any other."""
        name = cmd.get("cmd")
        if name == "expect":
            rec = self.expect(cmd.get("match", {}), cmd.get("timeout_ms", 5000), cmd.get("since", 0))
            return {"ok": False, "error": "timeout"} if rec is None else {"record": rec}
        if name == "records":
            return {"records": self.select(cmd.get("since", 0), cmd.get("match", {}))}
        if name == "forget":
            return {"next": self.forget()}
        return None


def write_recorded(record, log, rec, write):
    """Records what a peer sends, then writes it, so that a client that has
    the bytes (and goes on to its next command) always finds their record.
    A failed write amends the record with `send_error` and adds a record of
    its own ("send_error", `of` the message's seq). The error text or None."""
    kept = record(rec)
    try:
        write()
    except OSError as e:
        log.amend(kept["seq"], {"send_error": str(e)})
        record({"dir": "out", "kind": "send_error", "error": str(e), "of": kept["seq"]})
        return str(e)
    return None


class Waker:
    """A socket pair that a connection's reader waits on beside its socket:
    whoever changes what the reader must look at (a close or hold request)
    pokes it, so the reader sees the change at once and otherwise sleeps
    until bytes come, instead of waking every few milliseconds to look."""

    # The longest a reader waits without a poke: the peers' other changes
    # (the end of the whole peer) need no quicker answer.
    IDLE_S = 1.0

    def __init__(self):
        self.r, self.w = socket.socketpair()
        self.r.setblocking(False)
        self.w.setblocking(False)

    def poke(self):
        try:
            self.w.send(b"\0")
        except OSError:
            pass  # full (a poke is pending already) or closed

    def wait(self, sock):
        """Waits until `sock` is readable, a poke or IDLE_S; True when `sock`
        is readable. A closed `sock` raises ValueError or OSError."""
        ready, _, _ = select.select([sock, self.r], [], [], self.IDLE_S)
        if self.r in ready:
            try:
                while self.r.recv(4096):
                    pass
            except OSError:
                pass
        return sock in ready

    def close(self):
        self.r.close()
        self.w.close()


def poking(name):
    """A connection attribute whose setting pokes the connection's `waker`,
    so that its reader sees the change at once."""
    attr = "_" + name

    def get(self):
        return getattr(self, attr)

    def set(self, value):
        setattr(self, attr, value)
        self.waker.poke()

    return property(get, set)


def hold(conn, cmd):
    """The "hold" command: the connection's reader stops (or, with "on"
    false, resumes) reading; a small receive buffer ("rcvbuf") makes the
    client's writes block soon."""
    if cmd.get("rcvbuf"):
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(cmd["rcvbuf"]))
    conn.hold = bool(cmd.get("on", True))
    # A hold answers once the reader has stopped (or the connection ended):
    # from then on it reads nothing, not even a reset.
    end = time.monotonic() + 10
    while conn.hold and not conn.holding.wait(0.02) and not conn.closed.is_set() and time.monotonic() < end:
        pass
    return {"conn": conn.id}


def command_loop(ready, handle, say=None):
    """Writes the ready line, then answers each JSON command line of stdin
    with handle(cmd) (a dict; "ok" defaults to true, "id" is echoed) until
    "quit" or the end of input. A bad command does not end the peer."""
    say = say or (lambda obj: (sys.stdout.write(json.dumps(obj) + "\n"), sys.stdout.flush()))
    say(dict(ready, event="ready"))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = {}
        try:
            cmd = json.loads(line)
            res = handle(cmd)
        except Exception as e:
            cmd = cmd if isinstance(cmd, dict) else {}
            res = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        res.setdefault("ok", True)
        if "id" in cmd:
            res["id"] = cmd["id"]
        say(res)
        if res.get("quit"):
            break


def listen_loopback(backlog=1, rcvbuf=0):
    """A listener on 127.0.0.1 (port chosen by the system) whose port goes to
    stdout for the test; its accept waits up to 10 s. rcvbuf, when given, is
    the receive buffer its connections start with."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(backlog)
    print(lsock.getsockname()[1], flush=True)
    lsock.settimeout(10)
    return lsock


def accept(lsock):
    """The next connection, its reads waiting up to 10 s."""
    conn, _ = lsock.accept()
    conn.settimeout(10)
    return conn


def recv_exact(sock, n):
    """n bytes, or None when the peer closes first."""
    data = bytearray()  # bytes would be copied whole at every piece
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return bytes(data)


def recv_all(sock):
    """Every byte until the peer closes."""
    got = bytearray()
    while True:
        piece = sock.recv(65536)
        if not piece:
            return bytes(got)
        got += piece


# ---------------------------------------------------------------- self-tests

class PeerChild:
    """A peer script as a child process of a self-test, driven by JSON lines."""

    def __init__(self, script, *args):
        self.p = subprocess.Popen([sys.executable, script, *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.ready = json.loads(self.p.stdout.readline())
        self.n = 0

    def __call__(self, cmd, **kw):
        self.n += 1
        kw.update(cmd=cmd, id=self.n)
        self.p.stdin.write(json.dumps(kw) + "\n")
        self.p.stdin.flush()
        res = json.loads(self.p.stdout.readline())
        assert res["id"] == self.n, res
        return res

    def ok(self, cmd, **kw):
        res = self(cmd, **kw)
        assert res["ok"], res
        return res

    def expect(self, timeout_ms=3000, **match):
        res = self("expect", match=match, timeout_ms=timeout_ms)
        assert res["ok"], "no record like %r" % match
        return res["record"]

    def close(self):
        try:
            self("quit")
        except (BrokenPipeError, ValueError, AssertionError):
            pass
        self.p.wait(5)
        self.p.stdout.close()
        self.p.stdin.close()


class FramedClient:
    """A raw client socket that frames by hand (4-byte big-endian length)."""

    def __init__(self, sock):
        self.s = sock

    @classmethod
    def tcp(cls, port, family="tcp4"):
        return cls(socket.create_connection(("::1" if family == "tcp6" else "127.0.0.1", port), 5))

    def send(self, payload):
        self.s.sendall(struct.pack(">I", len(payload)) + payload)

    def exact(self, n):
        got = recv_exact(self.s, n)
        if got is None:
            raise EOFError(n)
        return got

    def recv(self, timeout=5):
        self.s.settimeout(timeout)
        (n,) = struct.unpack(">I", self.exact(4))
        return self.exact(n)

    def rest(self, timeout=5):
        """Every byte until the peer closes."""
        self.s.settimeout(timeout)
        return recv_all(self.s)

    def close(self):
        self.s.close()
