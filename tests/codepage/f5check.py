#!/usr/bin/env python3
"""Compares built-in pages, dumped through the test resolver, with Python's
codecs: every sequence a page or the codec decodes, every character either
encodes. A difference fails unless reference_differences.txt lists it (lines
"python PAGE KEY OURS THEIRS REASON"); a listed one that no longer differs
fails too.

  f5check.py F5DUMP DIFFERENCES_FILE
"""
import codecs
import os
import subprocess
import sys

# page, codec, the codec's repertoire goes beyond one byte
CASES = [
    ("8401", "gb18030", True),   # 2000 edition, like Python's
    ("8402", "gb18030", True),   # 2005 edition: the swapped pair is listed
    ("1409", "mac_romanian", False),
    ("1410", "mac_croatian", False),
    ("1607", "mac_turkish", False),
    ("1707", "mac_greek", False),
]

# The Unicode pages hold only controls as maps; the engine's code-point
# encoder ("f5dump encode") is compared on every scalar value instead. It
# reads the loaded tables whatever the run: measured once, in the run on the
# resolver's tables.
UNICODE = [] if os.environ.get("VUN_F5DUMP_LOADED") else [
    ("4102", "utf-16-be"),
    ("4103", "utf-16-le"),
    ("4104", "utf-32-be"),
    ("4105", "utf-32-le"),
    ("4110", "utf-8"),
]


def cp_text(cp):
    return "-" if cp is None else "U+%04X" % cp


def bytes_text(b):
    return "-" if b is None else b.hex().upper()


def start_dump(tool, page):
    # Variant 1: base, controls and user-defined blocks, up to U+10FFFF.
    return subprocess.Popen([tool, page, "1"], stdout=subprocess.PIPE, text=True)


def read_dump(proc):
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError("f5dump failed")
    w = out.split()
    kinds, codes, cps = w[0::3], [bytes.fromhex(c) for c in w[1::3]], [int(c, 16) for c in w[2::3]]
    dec = {s: c for k, s, c in zip(kinds, codes, cps) if k != "O"}
    enc = {c: s for k, s, c in zip(kinds, codes, cps) if k != "I"}
    return dec, enc


def decode(codec, seq):
    try:
        s = seq.decode(codec)
    except UnicodeDecodeError:
        return None
    return ord(s) if len(s) == 1 else None


def encode(codec, cp):
    try:
        return chr(cp).encode(codec)
    except UnicodeEncodeError:
        return None


def joined_equal(codec, dec, enc):
    """True when every mapping agrees, checked on the joined sequences: the
    pages' sequences are prefix-free, so the joined texts are equal only if
    each sequence is."""
    try:
        if b"".join(dec).decode(codec) != "".join(chr(c) for c in dec.values()):
            return False
        return "".join(chr(c) for c in enc).encode(codec) == b"".join(enc.values())
    except UnicodeError:
        return False


def disagreeing(codec, dec, enc, step=4096):
    """The sequences and characters of ours that need a look one by one:
    those of the blocks whose joined texts differ."""
    seqs, chars = set(), set()
    dk, ek = list(dec), list(enc)
    for i in range(0, max(len(dk), len(ek)), step):
        d = {k: dec[k] for k in dk[i:i + step]}
        e = {k: enc[k] for k in ek[i:i + step]}
        if not joined_equal(codec, d, e):
            seqs |= set(d)
            chars |= set(e)
    return seqs, chars


def measure(dumped, page, codec, multi):
    dec, enc = read_dump(dumped)
    seqs = {bytes([b]) for b in range(256)}
    chars = set()
    if multi:
        # Ours in blocks; then everything the codec maps and we lack.
        seqs |= {bytes([b1, b2]) for b1 in range(0x81, 0xFF) for b2 in range(0x40, 0xFF)}
        seqs -= set(dec)
        chars = {c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF} - set(enc)
        more_seqs, more_chars = disagreeing(codec, dec, enc)
        seqs |= more_seqs
        chars |= more_chars
    else:
        seqs |= set(dec)
        chars = set(enc) | {c for c in (decode(codec, bytes([b])) for b in range(256)) if c is not None}
    diffs = set()
    for seq in seqs:
        ours, theirs = dec.get(seq), decode(codec, seq)
        if ours != theirs:
            diffs.add((page, bytes_text(seq), cp_text(ours), cp_text(theirs)))
    for cp in chars:
        ours, theirs = enc.get(cp), encode(codec, cp)
        if ours != theirs:
            diffs.add((page, cp_text(cp), bytes_text(ours), bytes_text(theirs)))
    return diffs, len(dec), len(enc)


def measure_encoder(proc, page, codec, step=4096):
    """Every scalar value. The dump has a line per value the engine encodes,
    in code-point order; read in blocks, a block whose joined bytes equal the
    codec's needs no look one by one."""
    lines = (line.split() for line in proc.stdout)
    pending = next(lines, None)
    diffs, count = set(), 0
    for first in range(0, 0x110000, step):
        block = [cp for cp in range(first, min(first + step, 0x110000)) if not 0xD800 <= cp <= 0xDFFF]
        ours = {}
        while pending and int(pending[2], 16) < first + step:
            ours[int(pending[2], 16)] = pending[1]
            pending = next(lines, None)
        count += len(ours)
        if len(ours) == len(block) and "".join(map(chr, block)).encode(codec).hex().upper() == "".join(
                ours[cp] for cp in block):
            continue
        for cp in block:
            theirs = bytes_text(encode(codec, cp))
            if ours.get(cp, "-") != theirs:
                diffs.add((page, cp_text(cp), ours.get(cp, "-"), theirs))
    if proc.wait() != 0:
        raise RuntimeError("f5dump encode failed")
    return diffs, count


def reported(page, codec, got, listed_here, ndec, nenc):
    """Prints the page's report; True when it fails."""
    unlisted = sorted(got - listed_here)
    gone = sorted(listed_here - got)
    print("REPORT %s %s: %d decoded, %d encoded, %d differences (%d listed)"
          % (page, codec, ndec, nenc, len(got), len(listed_here)))
    for d in unlisted:
        print("  unlisted: python %s %s %s %s" % d)
    for d in gone:
        print("  listed but equal now: python %s %s %s %s" % d)
    return bool(unlisted) or bool(gone)


def listed(path):
    out = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith("#") or w[0] != "python":
                continue
            out.setdefault(w[1], set()).add(tuple(w[1:5]))
    return out


def main():
    tool, diff_file = sys.argv[1], sys.argv[2]
    want = listed(diff_file)
    failed, missing = False, []
    dumps = {page: start_dump(tool, page) for page, _, _ in CASES}  # side by side
    encoders = {page: subprocess.Popen([tool, "encode", page], stdout=subprocess.PIPE, text=True)
                for page, _ in UNICODE}
    for page, codec, multi in CASES:
        try:
            codecs.lookup(codec)
        except LookupError:
            missing.append(codec)
            print("SKIPPED %s: Python has no codec %s" % (page, codec))
            dumps[page].communicate()
            continue
        got, ndec, nenc = measure(dumps[page], page, codec, multi)
        failed = reported(page, codec, got, want.get(page, set()), ndec, nenc) or failed
    for page, codec in UNICODE:
        got, nenc = measure_encoder(encoders[page], page, codec)
        failed = reported(page, codec, got, want.get(page, set()), 0, nenc) or failed
    if failed:
        return 1
    if missing:
        # A missing reference is a loud skip here and a failure in CI.
        return 1 if os.environ.get("VUN_CI") else 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
