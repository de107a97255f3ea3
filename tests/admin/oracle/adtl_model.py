#!/usr/bin/env python3
"""A model of the admin-storage executor, written from its rules alone.

Slots (lowest free slot; logon-group texts from slot 0, other texts from
100; growth by 200; peek), single reads, writes, creates and deletes, read-all
with windows, the 90 and 290 limits, skip carried across areas, long texts as
three pieces. Seeded random request sequences become request blocks (external
form from adrec.py) and expected reply blocks, which are compared byte for
byte with what adtl_tool (the library's executor behind AdExecBlkConvSec)
answers in modes 1, 2 and 3. On a difference it prints the seed, the request
and the first differing reply record.

    adtl_model.py <adtl_tool> [--seed N] [--sequences N]
    adtl_model.py --seeds DIR      (request blocks as fuzzer seeds)
"""
import argparse
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adrec  # noqa: E402
import adtl_builders as bld  # noqa: E402

MARK = 0x00001CB9
BLANK_BODY = b"\x20\x00" * 100


def be32(b, at):
    return struct.unpack(">i", bytes(b[at:at + 4]))[0]


def units(b, at, n):
    return tuple(struct.unpack("<%dH" % n, bytes(b[at:at + 2 * n])))


def put_units(b, at, vals):
    b[at:at + 2 * len(vals)] = struct.pack("<%dH" % len(vals), *vals)


class Area:
    def __init__(self, n):
        self.max = n
        self.peek = 0
        self.slots = [None] * n  # None free, else [name, value]

    def find(self, name):
        for i in range(self.peek):
            if self.slots[i] is not None and self.slots[i][0] == name:
                return i
        return -1

    def repeek(self):
        p = self.max
        while p > 0 and self.slots[p - 1] is None:
            p -= 1
        self.peek = p

    def take(self, start):
        for i in range(start, self.max):
            if self.slots[i] is None:
                return i
        self.slots += [None] * 200
        self.max += 200
        return self.max - 200


class Handle:
    def __init__(self):
        self.area = None
        self.type = self.cur_type = self.idx = self.len = self.offset = 0
        self.returned = self.max_elems = 0

    def setup(self, i, t, lt):
        if self.area is None:
            t = t + 100 if t < 100 else t
            self.area = (Area(max(i, 0)), Area(max(t, 0)), Area(max(lt, 0)))
            self.type = self.cur_type = self.idx = self.len = self.offset = 0
            self.returned = self.max_elems = 0


EYE = tuple(ord(c) for c in "LG_EYECAT")


class Executor:
    def __init__(self):
        self.h = Handle()

    def read_next(self, area, kind, reply):
        h = self.h
        for i in range(max(h.idx, 0), area.peek):
            if area.slots[i] is not None:
                name, value = area.slots[i]
                put_units(reply, 4, name)
                if kind == 0:
                    reply[44:84] = struct.pack(">10i", *value)
                elif kind == 1:
                    put_units(reply, 44, value)
                else:
                    put_units(reply, 44, value[h.offset:h.offset + h.len])
                h.idx = i
                return 0
        h.idx = area.max
        return 4

    def skip_and_read(self, area, kind, reply, skip):
        h = self.h
        rc = 0
        while skip[0] > 0:
            rc = self.read_next(area, kind, reply)
            if rc != 0:
                break
            h.idx += 1
            skip[0] -= 1
            if h.idx >= area.peek:
                break
        if rc == 0:
            rc = self.read_next(area, kind, reply)
        return rc

    def counted(self):
        h = self.h
        h.returned += 1
        return 3 if h.max_elems > 0 and h.returned == h.max_elems else 2

    def read_all(self, reply, skip):
        h = self.h
        ia, ta, la = h.area
        across = h.type in (10, 20)
        for kind, area, types, reply_type, nxt in ((0, ia, (11, 15), 21, 12), (1, ta, (12, 16), 22, 13)):
            if h.cur_type in types:
                if h.idx < 0 or h.idx > area.max:
                    return 2, 3
                reply[0] = reply_type
                rc = self.skip_and_read(area, kind, reply, skip)
                if h.idx < area.peek:
                    h.idx += 1
                    return 0, self.counted()
                if not across:
                    return rc, 3
                h.idx = 0
                h.cur_type = nxt
        if h.idx < 0 or h.idx >= la.max:
            return 2, 3
        h.len = 60 if h.offset == 140 else 70
        reply[0] = 23
        reply[2] = h.offset
        reply[3] = h.len
        rc = self.skip_and_read(la, 2, reply, skip)
        if h.offset == 0:
            h.offset = 70
        elif h.offset == 70:
            h.offset = 140
        else:
            h.offset = 0
            h.idx += 1
        more = 3 if h.idx >= la.peek else self.counted()
        return rc, more

    def call(self, req, more, mode):
        """One executor call: (result, more, reply body)."""
        h = self.h
        reply = bytearray(BLANK_BODY)
        h.setup(200, 200, 200)
        skip = [0]
        if more == 1:
            h.type = h.cur_type = req[0]
            h.idx = req[2]
            h.offset = h.len = 0
            h.returned = 0
            if req[0] in (15, 16, 17, 20):
                if be32(req, 44) == MARK and be32(req, 56) == MARK:
                    h.max_elems = min(be32(req, 52), 290)
                    skip[0] = be32(req, 48)
                else:
                    h.max_elems = 90
            elif req[0] in (10, 11, 12, 13):
                h.max_elems = 90
        read_only = mode not in (2, 3)
        if h.type == 90:
            return (9 if read_only else 0), 3, reply
        if h.type in (10, 20) and h.cur_type in (10, 20):
            h.cur_type = 11
        reply[:] = req
        if h.cur_type in (11, 12, 13, 15, 16, 17):
            rc, more = self.read_all(reply, skip)
            return rc, more, reply
        name = units(req, 4, 20)
        t = h.type
        if t not in (21, 22, 23, 31, 32, 33, 41, 42, 43, 51, 52, 53):
            return 1, 3, reply
        if t // 10 != 2 and read_only:
            return 9, 3, reply
        ia, ta, la = h.area
        if t == 21:
            i = ia.find(name)
            if i < 0:
                return 4, 3, reply
            reply[44:84] = struct.pack(">10i", *ia.slots[i][1])
            return 0, 3, reply
        if t == 22:
            i = ta.find(name)
            if i < 0:
                return 4, 3, reply
            put_units(reply, 4, name)
            put_units(reply, 44, ta.slots[i][1])
            return 0, 3, reply
        if t == 23:
            h.len = 60 if h.offset == 140 else 70
            reply[2] = h.offset
            reply[3] = h.len
            i = la.find(name)
            rc = 4
            if i >= 0:
                put_units(reply, 44, la.slots[i][1][h.offset:h.offset + h.len])
                rc = 0
            h.offset = {0: 70, 70: 140, 140: 0}[h.offset]
            return rc, (3 if h.offset == 0 else 2), reply
        if t in (41, 42, 43):
            area = (ia, ta, la)[t - 41]
            i = area.find(name)
            if i < 0:
                return 4, 3, reply
            area.slots[i] = None
            area.repeek()
            return 0, 3, reply
        create = t // 10 == 5
        kind = t % 10 - 1
        area = (ia, ta, la)[kind]
        if kind == 2:
            o, n = req[2], req[3]
            if n > 76 or o + n > 200:
                return 8, 3, reply
        i = area.find(name)
        if i >= 0 and create:
            return 5, 3, reply
        if kind == 0:
            value = list(struct.unpack(">10i", bytes(req[44:84])))
        elif kind == 1:
            value = units(req, 44, 40)
        if i < 0:
            start = 0 if kind != 1 or value[:9] == EYE else 100
            i = area.take(start)
            area.slots[i] = [name, [0] * 200 if kind == 2 else None]
            area.repeek()
        if kind == 2:
            v = area.slots[i][1]
            v[o:] = [0x20] * (200 - o)
            v[o:o + n] = units(req, 44, n)
        else:
            area.slots[i][1] = value
        return 0, 3, reply

    def exec_records(self, exts, mode, limit=297):
        """Runs external request records: (their replies, whether limit cut them)."""
        out = []
        for ext in exts:
            rec = adrec.rec_to_int(ext, bytes(204))
            more, ser = 1, 0
            while True:
                if len(out) >= limit:
                    return out, True
                rc, more, body = self.call(rec[4:], more, mode)
                # The serial is one byte on the wire: it wraps past 255 replies.
                internal = bytes([21, ser & 0xFF, 1, rc & 0xFF]) + bytes(body)
                e, _, _ = adrec.rec_to_ext(internal, bytes(4) + b" " * 100)
                out.append(e)
                ser += 1
                if more != 2:
                    break
        return out, False

    def exec_block(self, block, mode):
        """The local executor on a block of storage requests: (rc, reply block)."""
        count = int(block[25:36])
        out, cut = self.exec_records([block[36 + 104 * r:36 + 104 * (r + 1)] for r in range(count)], mode)
        if cut:
            return -2, None
        return 0, adrec.block_header(len(out), typ=2) + b"".join(out)


# ---- random requests

def rand_name(rng, pool):
    return rng.choice(pool)


def rec(body):
    return bytes([21, 0, 0, 0]) + body


def lgfav_value(rng):
    v = bytearray(80)
    put_units(v, 0, EYE)
    v[18] = rng.choice([1, 2, 3, 4, 5])
    for i in range(19, 54):
        v[i] = rng.randrange(256)
    put_units(v, 30, [ord(c) for c in rng.choice(["753 ", "800A", "9   "])])
    return bytes(v)


def rand_request(rng, pool):
    """A list of internal records (one request, or the three of a long text)."""
    name = rand_name(rng, pool)
    kind = rng.random()
    if kind < 0.25:
        op = rng.choice(["AdtlStrgBldRqWriteIntg", "AdtlStrgBldRqCreateIntg"])
        vals = [rng.randint(-2**31, 2**31 - 1) for _ in range(10)]
        return [rec(bld.body(bld.TABLE[op][0], 20, 10, 0, name, struct.pack(">10i", *vals)))]
    if kind < 0.5:
        op = rng.choice(["AdtlStrgBldRqWriteText", "AdtlStrgBldRqCreateText"])
        if rng.random() < 0.3:
            value = lgfav_value(rng)
        else:
            value = bld.units((bld.rand_text(rng, rng.randint(1, 40)) + " " * 40)[:40])
        return [rec(bld.body(bld.TABLE[op][0], 20, 40, 0, name, value))]
    if kind < 0.6:
        text = bld.units(bld.rand_text(rng, rng.randint(0, 200)).replace("\u4e2d", "z"))
        value = (text + bytes(400))[:400]
        first = rng.choice([33, 53])
        recs = []
        for i, (vo, vl) in enumerate(bld.PIECES):
            recs.append(rec(bld.body(first if i == 0 else 33, 20, vl, vo, name, value[2 * vo:2 * (vo + vl)])))
        return recs
    if kind < 0.65:
        # A lone piece, often outside the value.
        o = rng.choice([0, 70, 130, 140, 141, 200, 201, 255])
        n = rng.choice([0, 10, 60, 70, 76, 77, 78])
        return [rec(bld.body(rng.choice([33, 53]), 20, n, o, name, bld.units(bld.rand_text(rng, 78))))]
    if kind < 0.75:
        return [rec(bld.body(rng.choice([21, 22, 23]), 20, 0, 0, name))]
    if kind < 0.85:
        return [rec(bld.body(rng.choice([41, 42, 43]), 20, 0, 0, name))]
    ty = rng.choice([10, 11, 12, 13, 15, 16, 17, 20, 90, 99, 0, 60])
    vo = rng.choice([0, 0, 0, 1, 3, 99, 100, 101, 150, 200, 201, 250])
    window = b""
    if ty in (15, 16, 17, 20) and rng.random() < 0.8:
        window = struct.pack(">Iiii", MARK, rng.choice([0, 1, 2, 3, 7, -1]), rng.choice([0, 1, 2, 5, -3, 1000]), MARK)
    return [rec(bld.body(ty, 20, 10, vo, b"", window))]


def name_pool(rng):
    pool = []
    for i in range(8):
        text = "N%d" % i + bld.rand_text(rng, rng.randint(0, 6)).replace("\u4e2d", "q")
        pool.append(bld.units((text + " " * 20)[:20]))
    return pool


def first_difference(want, got):
    if len(want) != len(got):
        return "length %d, expected %d" % (len(got), len(want))
    for i in range(36, len(want), 104):
        if want[i:i + 104] != got[i:i + 104]:
            j = next(k for k in range(104) if want[i + k] != got[i + k])
            return "reply record %d, byte %d:\n  expected %s\n  got      %s" % (
                (i - 36) // 104, j, want[i:i + 104].hex(), got[i:i + 104].hex())
    return "header: expected %s, got %s" % (want[:36].hex(), got[:36].hex())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool", nargs="?")
    ap.add_argument("--seed", type=int, default=38)
    ap.add_argument("--sequences", type=int, default=30)
    ap.add_argument("--seeds", help="write request blocks (led by a mode byte and a foreign byte) here and stop")
    args = ap.parse_args()
    if args.seeds:
        rng = random.Random(args.seed)
        pool = name_pool(rng)
        for i in range(24):
            recs = []
            for _ in range(rng.choice([1, 2, 3])):
                recs += rand_request(rng, pool)
            rc, block = adrec.write_block(recs, None)
            with open(os.path.join(args.seeds, "model-%02d" % i), "wb") as out:
                out.write(bytes([rng.choice([1, 2, 3]), 0]) + block)
        return 0
    tool = subprocess.Popen([args.tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        tool.stdin.write(line + "\n")
        tool.stdin.flush()
        return tool.stdout.readline().split()

    failures = 0
    blocks = 0
    for s in range(args.sequences):
        seed = args.seed * 1000 + s
        rng = random.Random(seed)
        caps = rng.choice([(-1, 0, 0), (2, 3, 1), (0, 0, 0), (5, 101, 3)])
        ask("init %d %d %d" % caps)
        model = Executor()
        if caps[0] >= 0:
            model.h.setup(*caps)
        pool = name_pool(rng)
        for step in range(rng.randint(40, 160)):
            mode = rng.choice([1, 2, 3, 3])
            recs = []
            for _ in range(rng.choice([1, 1, 1, 2, 4])):
                recs += rand_request(rng, pool)
            rc, block = adrec.write_block(recs, None)
            assert rc == 0
            want_rc, want = model.exec_block(block, mode)
            got = ask("exec %d %s" % (mode, block.hex()))
            blocks += 1
            got_rc = int(got[0])
            got_block = bytes.fromhex(got[1]) if len(got) > 1 else None
            if got_rc != want_rc or (want_rc == 0 and got_block != want):
                failures += 1
                print("seed %d, step %d, mode %d: rc %d expected %d" % (seed, step, mode, got_rc, want_rc))
                print("  request %s" % block.hex())
                if want_rc == 0 and got_block is not None:
                    print("  " + first_difference(want, got_block))
                break
    tool.stdin.close()
    tool.wait()
    print("%d blocks, %d failing sequences" % (blocks, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
