#!/usr/bin/env python3
"""An independent encoder and decoder of admin records and blocks.

Written from the record layouts alone (block header, the four families of
record kinds, the admin-storage body with its LGFAV record, the table of
registered pairs), with nothing taken from the C++ code. It generates seeded
random cases, runs them through adrec_tool (the library's conversions, block
writer and reader), and compares byte for byte, printing the seed, the opcode
and the first differing offset. Every external text field the library wrote in
the random run must also pass `iconv -f UTF-8 -t UTF-8` on its own.

    adrec.py <adrec_tool> [--seed N] [--cases N]
"""
import argparse
import random
import struct
import subprocess
import sys

BODY = 100
INT_BODY = 200

# ---- the runtime's UTF converters, as they are stated


def ucn_to_utf8n(units, n):
    """UTF-16 units into n bytes: whole characters only, every unit including
    U+0000; an unpaired surrogate or a high one at the very end stops; the
    rest is blanks."""
    out = bytearray()
    i = 0
    while i < len(units):
        u = units[i]
        if 0xD800 <= u <= 0xDBFF:
            if i + 1 >= len(units):
                break
            lo = units[i + 1]
            if not 0xDC00 <= lo <= 0xDFFF:
                break
            cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)
            step = 2
        elif 0xDC00 <= u <= 0xDFFF:
            break
        else:
            cp = u
            step = 1
        enc = chr(cp).encode("utf-8")
        if len(out) + len(enc) > n:
            break
        out += enc
        i += step
    return bytes(out) + b" " * (n - len(out))


def utf8n_to_ucn(data, n):
    """n bytes of UTF-8 into n units: valid characters and the three-byte
    surrogate forms; a stray continuation byte becomes U+FFFD; a sequence cut
    by the field end stops; the rest is blanks."""
    out = []
    i = 0
    while i < len(data) and len(out) < n:
        b = data[i]
        if b < 0x80:
            out.append(b)
            i += 1
            continue
        if 0x80 <= b <= 0xBF:
            out.append(0xFFFD)
            i += 1
            continue
        size = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
        if i + size > len(data):
            break
        seq = data[i : i + size]
        cp = seq.decode("utf-8", "surrogatepass")
        units = list(struct.unpack("<%dH" % (len(cp.encode("utf-16-le", "surrogatepass")) // 2),
                                   cp.encode("utf-16-le", "surrogatepass")))
        if len(out) + len(units) > n:
            break
        out += units
        i += size
    out += [0x20] * (n - len(out))
    return out


def units_of(body, unit, n):
    return list(struct.unpack("<%dH" % n, bytes(body[2 * unit : 2 * unit + 2 * n])))


def put_units(body, unit, values):
    body[2 * unit : 2 * unit + 2 * len(values)] = struct.pack("<%dH" % len(values), *values)


class Conv:
    """One conversion: the internal body (200 bytes) and the external body
    (100 bytes) as the caller left them; the rules write into them."""

    def __init__(self, ib, eb):
        self.ib = bytearray(ib)
        self.eb = bytearray(eb)
        self.text_fields = []  # external ranges written as UTF-8 text

    # text field of n characters: internal units [unit, unit+n), external bytes [ext, ext+n)
    def text_out(self, unit, ext, n):
        self.eb[ext : ext + n] = ucn_to_utf8n(units_of(self.ib, unit, n), n)
        self.text_fields.append((ext, n))

    def text_in(self, ext, unit, n):
        put_units(self.ib, unit, utf8n_to_ucn(bytes(self.eb[ext : ext + n]), n))

    def raw_out(self, ibyte, ext, n):
        self.eb[ext : ext + n] = self.ib[ibyte : ibyte + n]

    def raw_in(self, ext, ibyte, n):
        self.ib[ibyte : ibyte + n] = self.eb[ext : ext + n]


# ---- the four families

FAMILY2 = {
    0: [3, 3, 3, 3, 3, 13, 3, 3],
    17: [3, 3, 3, 3, 3, 13, 3, 3, 3, 3, 3],
    2: [3, 4, 11, 5, 3, 3, 5, 5, 11, 8, 3, 12, 3, 10],
    18: [11, 11],
    3: [4, 11, 11, 11, 11, 11],
    4: [3, 20, 2, 64],
    5: [3, 3, 3, 3, 3, 3],
    16: [3, 3, 3, 3, 3, 3, 3],
    6: [3, 12, 12, 4, 8, 11, 3, 3, 11, 1],
    7: [11, 1, 3, 12],
    8: [11, 14, 6, 11],
    9: [11, 5, 11, 5],
    13: [32, 5],
    31: [3, 3],
    43: [50, 10, 11],
    48: [3, 12],
    82: [11, 11, 11],
}
FAMILY1 = [1, 79, 28, 29, 60]
NONE_PAIR = [14, 15, 19, 32, 33, 40, 42, 44, 45, 47, 49, 50, 51, 52, 53, 64, 65, 66, 71, 75, 83, 85, 86, 88, 89, 90,
             92]
FAMILY3 = {22: 92, 23: 98, 27: 8, 74: 8, 72: 85, 73: 5, 84: 8, 87: 92, 94: 87}
for op in NONE_PAIR:
    FAMILY3[op] = 100
TEXT_TYPES = {12, 13, 22, 23, 32, 33, 42, 43, 52, 53}
FAMILY4 = {93, 41, 46, 67, 61, 62, 63, 68, 69, 76, 77, 78, 91, 25, 26}
REGISTERED = set(FAMILY1) | set(FAMILY2) | set(FAMILY3) | FAMILY4 | {21}

PRINTABLE_ASCII = range(0x20, 0x7F)


def fields(c, widths, out):
    pos = 0
    for w in widths:
        c.text_out(pos, pos, w) if out else c.text_in(pos, pos, w)
        pos += w


def a7_to_e8(data):
    return bytes(0x7B if b >= 0x80 else chr(b).encode("cp500")[0] for b in data)


def num_field_value(chars):
    """The decimal number field's reading: blanks, an optional '-', digits."""
    i = 0
    while i < len(chars) and chars[i] == " ":
        i += 1
    if i == len(chars):
        return -1
    neg = chars[i] == "-"
    if neg:
        i += 1
    start = i
    value = 0
    while i < len(chars) and chars[i].isascii() and chars[i].isdigit():
        value = value * 10 + int(chars[i])
        i += 1
    if i == start:
        return -1
    return -value if neg else value


def rzl_strg(c, out, foreign):
    if out:
        c.raw_out(0, 0, 4)
        c.text_out(2, 4, 20)
        typ = c.ib[0]
    else:
        c.raw_in(0, 0, 4)
        c.text_in(4, 2, 20)
        typ = c.eb[0]
    if typ not in TEXT_TYPES:
        c.raw_out(44, 24, 76) if out else c.raw_in(24, 44, 76)
        return
    if out:
        lgfav = units_of(c.ib, 22, 9) == [ord(ch) for ch in "LG_EYECAT"]
    else:
        lgfav = bytes(c.eb[24:33]) == b"LG_EYECAT"
    if not lgfav:
        c.text_out(22, 24, 76) if out else c.text_in(24, 22, 76)
        return
    # LGFAV: the version byte, then by version the raw fields, then the texts.
    if out:
        c.eb[33] = c.ib[62]
        version = c.eb[33]
    else:
        c.ib[62] = c.eb[33]
        version = c.ib[62]
    if not 1 <= version <= 4:
        return
    # Every version carries external 34..43 (address or carried bytes, ids,
    # rereads, SRV) and 48..63 (carried bytes, ids or the node address) raw.
    if out:
        c.raw_out(63, 34, 10)
        c.raw_out(82, 48, 16)
        c.text_out(2, 4, 20)
        c.text_out(22, 24, 9)
        c.text_out(37, 44, 4)
        if foreign:
            for a, n in ((4, 20), (24, 9), (44, 4)):
                c.eb[a : a + n] = a7_to_e8(c.eb[a : a + n])
            c.text_fields = [f for f in c.text_fields if f[0] not in (4, 24, 44)]
    else:
        c.raw_in(34, 63, 10)
        c.raw_in(48, 82, 16)
        c.text_in(4, 2, 20)
        c.text_in(24, 22, 9)
        c.text_in(44, 37, 4)


def em_adm(c, out, printable):
    if out:
        sub = num_field_value("".join(chr(u) for u in units_of(c.ib, 0, 3)))
    else:
        sub = num_field_value(bytes(c.eb[0:3]).decode("latin-1"))
    if sub not in (1, 2, 3):
        return
    if out:
        c.eb[0:3] = b"%3d" % sub
        if sub == 1:
            c.raw_out(6, 3, 56)
            return
        c.raw_out(6, 3, 4)
        key = units_of(c.ib, 5, 16)
        put_units(c.ib, 5, [u if printable(u) else ord("0") for u in key])
        c.text_out(5, 7, 16)
        c.text_out(21, 23, 16)
        c.raw_out(74, 39, 12)
        c.text_out(43, 50, 6)
        c.raw_out(106, 56, 36)
    else:
        put_units(c.ib, 0, [ord(ch) for ch in "%3d" % sub])
        if sub == 1:
            c.raw_in(3, 6, 56)
            return
        c.raw_in(3, 6, 20)
        c.text_in(7, 5, 16)
        c.text_in(23, 21, 16)
        c.text_in(50, 43, 6)
        c.raw_in(39, 74, 11)
        put_units(c.ib, 49, [0x20] * 4)
        c.raw_in(56, 106, 36)


def convert(opcode, c, out, foreign=False, printable=None):
    """Runs the registered rule of the opcode; False when none is registered."""
    if opcode in FAMILY1:
        c.text_out(0, 0, 100) if out else c.text_in(0, 0, 100)
    elif opcode in FAMILY2:
        fields(c, FAMILY2[opcode], out)
    elif opcode in FAMILY3:
        n = FAMILY3[opcode]
        c.raw_out(0, 0, n) if out else c.raw_in(0, 0, n)
    elif opcode == 21:
        rzl_strg(c, out, foreign)
    elif opcode in (25, 26):
        em_adm(c, out, printable)
    elif opcode == 93:
        if out:
            c.raw_out(0, 0, 66)
            c.text_out(0, 0, 13)
        else:
            c.raw_in(0, 0, 66)
            c.text_in(0, 0, 13)
    elif opcode == 41:
        fields(c, [11, 11, 11, 11, 3, 11], out)
        if out:
            c.raw_out(116, 58, 4)
            c.text_out(60, 62, 20)
            c.raw_out(160, 82, 16)
        else:
            c.raw_in(58, 116, 4)
            c.text_in(62, 60, 20)
            c.raw_in(82, 160, 16)
    elif opcode in (46, 67):
        if out:
            c.text_out(0, 0, 96)
            c.raw_out(192, 96, 2)
        else:
            c.text_in(0, 0, 96)
            c.raw_in(96, 192, 2)
    elif opcode in (61, 62):
        n = 4 if opcode == 61 else 1
        if out:
            c.text_out(0, 0, 11)
            c.raw_out(22, 11, n)
        else:
            c.text_in(0, 0, 11)
            c.raw_in(11, 22, n)
    elif opcode == 63:
        if out:
            c.eb[0:4] = c.ib[0:4][::-1]
        else:
            c.ib[0:4] = c.eb[0:4][::-1]
    elif opcode in (68, 69, 76):
        raws = {68: [(6, 3, 32), (38, 35, 32)], 69: [(6, 3, 32), (38, 35, 16), (54, 51, 1)], 76: [(6, 3, 36)]}[opcode]
        if out:
            c.text_out(0, 0, 3)
            for ibyte, ext, n in raws:
                c.raw_out(ibyte, ext, n)
        else:
            c.text_in(0, 0, 3)
            for ibyte, ext, n in raws:
                c.raw_in(ext, ibyte, n)
    elif opcode == 77:
        if out:
            c.eb[0] = c.ib[0]
            c.eb[1:4] = b"\0\0\0"
            c.text_out(2, 4, 30)
        else:
            c.ib[0] = c.eb[0]
            c.ib[1:4] = c.eb[1:4]
            c.text_in(4, 2, 30)
    elif opcode == 78:
        if out:
            c.eb[0] = c.ib[0]
            c.eb[1:5] = c.ib[4:8][::-1]
            c.text_out(4, 5, 40)
        else:
            c.ib[0] = c.eb[0]
            c.ib[4:8] = c.eb[1:5][::-1]
            c.text_in(5, 4, 40)
    elif opcode == 91:
        if out:
            if units_of(c.ib, 0, 50) == [0x20] * 50:
                return True
            c.eb[0:4] = c.ib[0:4]
            for k in (4, 6, 8):
                c.eb[k : k + 2] = c.ib[k : k + 2][::-1]
            length = struct.unpack("<H", bytes(c.ib[8:10]))[0]
            if length > 90:
                c.eb[10:100] = bytes(90)
            else:
                c.eb[10 : 10 + length] = c.ib[10 : 10 + length]
        else:
            c.ib[0:4] = c.eb[0:4]
            a, b, length = struct.unpack(">3H", bytes(c.eb[4:10]))
            length = min(length, 90)
            c.ib[4:10] = struct.pack("<3H", a, b, length)
            c.ib[10 : 10 + length] = c.eb[10 : 10 + length]
    else:
        return False
    return True


def rec_to_ext(rec, ext_before, foreign=False, printable=None):
    """Internal record (204 bytes) -> (external record, internal record after, text fields)."""
    c = Conv(rec[4:], ext_before[4:])
    convert(rec[0], c, True, foreign, printable)
    return bytes(rec[0:4]) + bytes(c.eb), bytes(rec[0:4]) + bytes(c.ib), c.text_fields


def rec_to_int(ext, rec_before):
    c = Conv(rec_before[4:], ext[4:])
    convert(ext[0], c, False)
    return bytes(ext[0:4]) + bytes(c.ib)


# ---- blocks

SELFIDENT_EXT_BODY = b" " * 19 + bytes(16) + b" " * 8 + bytes(57)


def block_header(count, version=1, typ=1):
    return b"AD-EYECATCH\0" + bytes([version, typ]) + b"%11d" % 104 + b"%11d" % count


def write_block(recs, printable):
    """The writer: mode 1 for the first record, then appends. (rc, block or None)."""
    out = []
    block = None
    for i, rec in enumerate(recs):
        if rec[0] > 94:
            return -1, block
        if i == 0 and rec[0] not in (60, 21):
            out.append(bytes([60, 0, 0, 0]) + SELFIDENT_EXT_BODY)
        if len(out) >= 297:
            return -2, block
        ext, _, _ = rec_to_ext(rec, bytes(104), printable=printable)
        out.append(ext)
        block = block_header(len(out)) + b"".join(out)
    return 0, block


def read_block(block):
    """The reader: (rc, internal records handed out)."""
    if len(block) < 36 or block[0:12] != b"AD-EYECATCH\0" or block[12] > 1:
        return -3, []
    size = num_field_value(block[14:25].decode("latin-1"))
    count = num_field_value(block[25:36].decode("latin-1"))
    if size != 104 or 36 + 104 * count != len(block):
        return -3, []
    recs = []
    for i in range(count):
        ext = block[36 + 104 * i : 36 + 104 * (i + 1)]
        if i == 0 and ext[0] == 60:
            continue
        recs.append(rec_to_int(ext, bytes(204)))
    return 0, recs


# ---- random cases

def rand_char(rng):
    kind = rng.randrange(7)
    if kind <= 1:
        return [rng.randrange(0x20, 0x7F)]
    if kind == 2:
        return [rng.randrange(0xA0, 0x100)]
    if kind == 3:
        return [rng.choice([0x0416, 0x3042, 0x65E5, 0x20AC, 0xFF21])]
    if kind == 4:
        cp = rng.choice([0x1F600, 0x10348, 0x20000]) - 0x10000
        return [0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)]
    if kind == 5:
        return [rng.choice([0xD800, 0xDBFF, 0xDC00, 0xDFFF])] if rng.random() < 0.3 else [0x41]
    return [0] if rng.random() < 0.3 else [0x20]


def rand_units(rng, n):
    units = []
    while len(units) < n:
        units += rand_char(rng)
    return units[:n]


def rand_utf8(rng, n):
    """n bytes of a stream of valid UTF-8 characters and surrogate forms,
    cut wherever n ends (so fields may start or end inside a character)."""
    out = bytearray()
    while len(out) < n:
        kind = rng.randrange(6)
        if kind <= 1:
            out.append(rng.randrange(0x20, 0x7F))
        elif kind == 2:
            out += chr(rng.randrange(0xA0, 0x800)).encode()
        elif kind == 3:
            out += chr(rng.choice([0x3042, 0x65E5, 0x20AC, 0xFFFD])).encode()
        elif kind == 4:
            out += chr(rng.choice([0x1F600, 0x10348])).encode()
        else:
            out += chr(rng.choice([0xD800, 0xDBFF, 0xDC00])).encode("utf-8", "surrogatepass")
    return bytes(out[:n])


def printable_unit(u):
    # The key's characters are drawn from ASCII and letters whose class is
    # not in doubt.
    return 0x20 <= u < 0x7F or u in (0xE9, 0xDF, 0x0416, 0x3042)


def rand_key(rng):
    pool = list(range(0x20, 0x7F)) * 3 + list(range(0, 0x20)) + [0x7F, 0xE9, 0xDF, 0x0416, 0x3042]
    return [rng.choice(pool) for _ in range(16)]


def shape_internal(rng, opcode, body):
    """Gives the body what its kind looks at: types, eye-catchers, versions,
    sub-opcodes, lengths."""
    if opcode == 21:
        body[0] = rng.choice(sorted(TEXT_TYPES) + [10, 11, 15, 16, 17, 20, 21, 31, 41, 51, 90, 0, 99, 255])
        for k in (1, 2, 3):
            body[k] = rng.randrange(256)
        if body[0] in TEXT_TYPES and rng.random() < 0.6:
            put_units(body, 22, [ord(ch) for ch in "LG_EYECAT"])
            body[62] = rng.randrange(6)
    elif opcode in (25, 26):
        sub = rng.choice(range(10))
        put_units(body, 0, [ord(ch) for ch in rng.choice(["%3d" % sub, "%-3d" % sub, "x%2d" % sub])])
        if sub in (2, 3):
            put_units(body, 5, rand_key(rng))
    elif opcode == 91:
        if rng.random() < 0.3:
            put_units(body, 0, [0x20] * 50)
        else:
            body[8:10] = struct.pack("<H", rng.randrange(256))


def shape_external(rng, opcode, body):
    if opcode == 21:
        body[0] = rng.choice(sorted(TEXT_TYPES) + [10, 11, 21, 90, 0, 255])
        if body[0] in TEXT_TYPES and rng.random() < 0.6:
            body[24:33] = b"LG_EYECAT"
            body[33] = rng.randrange(6)
    elif opcode in (25, 26):
        body[0:3] = rng.choice([b"%3d" % rng.randrange(10), b"  2", b"  3", b"x 2"])
    elif opcode == 91:
        body[8:10] = struct.pack(">H", rng.randrange(256))


def rand_internal(rng, opcode):
    head = bytes([opcode, rng.randrange(256), rng.randrange(2), rng.randrange(256)])
    body = bytearray(struct.pack("<100H", *rand_units(rng, 100)))
    if rng.random() < 0.2:
        body = bytearray(rng.randbytes(200))
    shape_internal(rng, opcode, body)
    return head + bytes(body)


def rand_external(rng, opcode):
    head = bytes([opcode, rng.randrange(256), rng.randrange(2), rng.randrange(256)])
    body = bytearray(rand_utf8(rng, 100))
    shape_external(rng, opcode, body)
    return head + bytes(body)


# ---- running the library


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            sys.exit("adrec_tool stopped on: " + line[:80])
        return answer.split()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--cases", type=int, default=4000)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    tool = Tool(args.tool)
    failures = []
    texts = []

    def check(what, opcode, want, got):
        if want != got:
            off = first_difference(want, got)
            failures.append("seed %d, %s, opcode %d: first difference at byte %d (want %s, got %s)" % (
                args.seed, what, opcode, off, want[off:off + 8].hex(), got[off:off + 8].hex()))

    for case in range(args.cases):
        opcode = case % 256 if case < 512 else rng.choice(sorted(REGISTERED) + [10, 24, 95, 200])
        # to external, over a destination that holds random bytes
        rec = rand_internal(rng, opcode)
        before = bytes([0, 0, 0, 0]) + rng.randbytes(100)
        want_ext, want_rec, fields_written = rec_to_ext(rec, before, printable=printable_unit)
        got_ext, got_rec = (bytes.fromhex(h) for h in tool.ask("X %s %s" % (rec.hex(), before.hex())))
        check("to external", opcode, want_ext, got_ext)
        check("to external, record after", opcode, want_rec, got_rec)
        texts += [got_ext[4 + a : 4 + a + n] for a, n in fields_written]
        # to internal, over a record that holds random bytes
        ext = rand_external(rng, opcode)
        before = bytes(4) + rng.randbytes(200)
        want = rec_to_int(ext, before)
        got = bytes.fromhex(tool.ask("I %s %s" % (ext.hex(), before.hex()))[0])
        check("to internal", opcode, want, got)

    # The LGFAV texts in EBCDIC for a peer with a foreign code page.
    tool.ask("F 1")
    for _ in range(200):
        rec = bytearray(rand_internal(rng, 21))
        rec[4] = rng.choice(sorted(TEXT_TYPES))
        put_units(rec, 2 + 22, [ord(ch) for ch in "LG_EYECAT"])
        put_units(rec, 2 + 2, [rng.randrange(0x20, 0x7F) for _ in range(20)])
        rec[4 + 62] = rng.randrange(1, 6)
        want_ext, _, _ = rec_to_ext(bytes(rec), bytes(104), foreign=True)
        got_ext = bytes.fromhex(tool.ask("X %s %s" % (bytes(rec).hex(), bytes(104).hex()))[0])
        check("to external for a foreign peer", 21, want_ext, got_ext)
    tool.ask("F 0")

    # Whole blocks: written by the library, compared, then read back.
    for _ in range(300):
        n = rng.choice([1, 2, 3, 5, 20])
        recs = [rand_internal(rng, rng.choice(sorted(REGISTERED) + [10, 24, 95])) for _ in range(n)]
        if rng.random() < 0.3:
            recs[0] = rand_internal(rng, rng.choice([21, 60]))
        want_rc, want_block = write_block(recs, printable_unit)
        answer = tool.ask("W " + " ".join(r.hex() for r in recs))
        got_rc, got_block = int(answer[0]), (None if answer[1] == "-" else bytes.fromhex(answer[1]))
        if (want_rc, want_block is None) != (got_rc, got_block is None):
            failures.append("seed %d, block write: want rc %d, got %d" % (args.seed, want_rc, got_rc))
            continue
        if want_block is None:
            continue
        check("block write", recs[0][0], want_block, got_block)
        want_rc, want_recs = read_block(want_block)
        answer = tool.ask("R " + want_block.hex())
        if int(answer[0]) != want_rc or len(answer) - 1 != len(want_recs):
            failures.append("seed %d, block read: want rc %d with %d records, got %s with %d" % (
                args.seed, want_rc, len(want_recs), answer[0], len(answer) - 1))
            continue
        for want_rec, got_hex in zip(want_recs, answer[1:]):
            check("block read", want_rec[0], want_rec, bytes.fromhex(got_hex))

    # The capacity: 297 records fit, the 298th does not.
    recs = [rand_internal(rng, 14) for _ in range(297)]
    want_rc, want_block = write_block(recs, printable_unit)
    answer = tool.ask("W " + " ".join(r.hex() for r in recs))
    if int(answer[0]) != want_rc or want_rc != -2 or len(bytes.fromhex(answer[1])) != 30924:
        failures.append("seed %d, 297 echo records after the self-identification: rc %s, %d bytes" % (
            args.seed, answer[0], len(answer[1]) // 2))

    # Bad headers: every one refused.
    good = write_block([rand_internal(rng, 14)], printable_unit)[1]
    bad = [good[:-1], good + b"\0", b"AD-EYECATCX\0" + good[12:], good[:12] + b"\x02" + good[13:],
           good[:14] + b"%11d" % 100 + good[25:], good[:25] + b"%11d" % 9 + good[36:], good[:30]]
    for block in bad:
        if tool.ask("R " + block.hex()) != ["-3"]:
            failures.append("seed %d, a bad header read without -3: %s" % (args.seed, block[:36].hex()))
    tool.close()

    # Every text field the library wrote must be valid UTF-8 on its own.
    joined = b"\n".join(texts)
    iconv = subprocess.run(["iconv", "-f", "UTF-8", "-t", "UTF-8"], input=joined, capture_output=True)
    if iconv.returncode != 0:
        failures.append("iconv refused a text field: " + iconv.stderr.decode(errors="replace").strip())

    for f in failures[:20]:
        print(f)
    print("%d cases, %d text fields, %d failures (seed %d)" % (args.cases, len(texts), len(failures), args.seed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
