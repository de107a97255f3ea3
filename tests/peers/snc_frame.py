#!/usr/bin/env python3
"""An SNC frame writer and reader of its own, from the frame's wire tables:
a 24-byte big-endian header "SNCFRAME", type, version, header length, token
length, data length, mechanism id, flags; then the extension (an item bitmap
and length-prefixed items), the token and the data.

  snc_frame.py rows     prints one case a line: name, frame hex, then the
                        parts the frame holds (type mech flags ext token data
                        as hex, items as index:hex)
  snc_frame.py parse    reads frame hex lines on stdin and prints for each
                        "type version mech flags used levels ext token data"
                        or "invalid"
"""
import struct
import sys

RULES = [(0, 1), (0, 0), (1, 2), (0, 0), (1, 2), (0, 0), (0, 2), (0, 1), (1, 1), (1, 0), (0, 0), (0, 1), (0, 0),
         (0, 2)]


def make(ftype, token=b"", data=b"", mech=2, flags=0, items=None):
    ext = b""
    if items:
        bitmap = 0
        body = b""
        for i in sorted(items):
            bitmap |= 1 << i
            body += struct.pack(">H", len(items[i])) + items[i]
        ext = struct.pack(">I", bitmap) + body
    head = b"SNCFRAME" + struct.pack(">BBHIIHH", ftype, 6, 24 + len(ext), len(token), len(data), mech, flags)
    return head + ext + token + data


def obeys(rule, n):
    return rule == 2 or (rule == 1) == (n > 0)


def parse(frame):
    if len(frame) < 24 or frame[:8] != b"SNCFRAME":
        return None
    ftype, version, hlen, tlen, dlen, mech, flags = struct.unpack(">BBHIIHH", frame[8:24])
    if hlen < 24 or hlen + tlen + dlen > len(frame):
        return None
    if ftype < len(RULES) and not (obeys(RULES[ftype][0], tlen) and obeys(RULES[ftype][1], dlen)):
        return None
    ext = 0
    if version >= 3 and hlen > 24:
        if hlen < 28:
            return None
        ext = struct.unpack(">I", frame[24:28])[0]
        at = 28
        for i in range(8):
            if ext & (1 << i):
                if at + 2 > hlen:
                    return None
                n = struct.unpack(">H", frame[at:at + 2])[0]
                if at + 2 + n > hlen:
                    return None
                at += 2 + n
    lo, hi, use = (flags >> 1) & 3, (flags >> 3) & 3, (flags >> 5) & 3
    levels = (lo, hi, use) if lo and hi and use and lo <= use <= hi else (0, 0, 0)
    token = frame[hlen:hlen + tlen]
    data = frame[hlen + tlen:hlen + tlen + dlen]
    return ftype, version, mech, flags, hlen + tlen + dlen, levels, ext & 0xFF, token, data


CASES = [
    ("wrap", 9, b"w" * 40, b"", 2, 0, None),
    ("mic", 8, b"mic-token", b"payload", 2, 0, None),
    ("init-levels", 2, b"ctx", b"Internal SNC-Adapter", 2, 0x5A, {0: b"\x00\x02acl"}),
    ("init-req", 1, b"", b"", 3, 0x0101 | 0x36, None),
    ("error", 13, b"", b"\x00", 4, 0, {0: b"\x00\x02k", 2: b"p:x", 3: b"\x00\x28"}),
    ("open", 7, b"", b"data", 0xFFFF, 0x0001, None),
    ("type14", 14, b"tok", b"dat", 2, 0, None),
    ("empty-item", 2, b"t", b"", 2, 0, {7: b""}),
]

if __name__ == "__main__":
    if sys.argv[1:] == ["rows"]:
        for name, ftype, token, data, mech, flags, items in CASES:
            parts = [name, make(ftype, token, data, mech, flags, items).hex(), str(ftype), str(mech), str(flags),
                     token.hex() or "-", data.hex() or "-"]
            parts += ["%d:%s" % (i, v.hex() or "-") for i, v in sorted((items or {}).items())]
            print(" ".join(parts))
    elif sys.argv[1:] == ["parse"]:
        for line in sys.stdin:
            r = parse(bytes.fromhex(line.strip()))
            if r is None:
                print("invalid")
            else:
                ftype, version, mech, flags, used, levels, ext, token, data = r
                print(ftype, version, mech, flags, used, "%d,%d,%d" % levels, ext, token.hex() or "-",
                      data.hex() or "-")
    else:
        sys.exit(__doc__)
