#!/usr/bin/env python3
"""Admin-storage request builders, written from the request table alone.

Prints one case per line for the C++ test to replay:
  BUILDER RC ARG... = HEX
ARG is a decimal integer or h:HEX (UTF-16LE units of a name or value);
HEX is the expected body (200 bytes), or the three bodies of a long text,
or '-' when the builder must refuse (RC 2) and write nothing.
"""
import random
import struct
import sys

MARK = 0x00001CB9

# builder: (type, name length, value length, kind)
TABLE = {
    "AdtlStrgBldRqReadall": (10, 20, 10, "none"),
    "AdtlStrgBldRqReadall2": (20, 20, 10, "window"),
    "AdtlStrgBldRqReadallIntg": (11, 20, 10, "none"),
    "AdtlStrgBldRqReadallIntg2": (15, 20, 10, "window"),
    "AdtlStrgBldRqReadallText": (12, 20, 40, "none"),
    "AdtlStrgBldRqReadallText2": (16, 20, 40, "window"),
    "AdtlStrgBldRqReadallLongText": (13, 20, 40, "none"),
    "AdtlStrgBldRqReadallTextLong2": (17, 20, 40, "window"),
    "AdtlStrgBldRqReadIntg": (21, 20, 10, "name"),
    "AdtlStrgBldRqReadText": (22, 20, 40, "name"),
    "AdtlStrgBldRqReadLongText": (23, 20, 0, "name"),
    "AdtlStrgBldRqWriteIntg": (31, 20, 10, "ints"),
    "AdtlStrgBldRqCreateIntg": (51, 20, 10, "ints"),
    "AdtlStrgBldRqWriteText": (32, 20, 40, "text"),
    "AdtlStrgBldRqCreateText": (52, 20, 40, "text"),
    "AdtlStrgBldRqDelIntg": (41, 20, 0, "cname"),
    "AdtlStrgBldRqDelText": (42, 20, 0, "name"),
    "AdtlStrgBldRqDelLongText": (43, 20, 0, "name"),
    "AdtlStrgBldRqDump": (90, 0, 0, "none"),
    "AdtlStrgBldRqInv": (99, 0, 0, "none"),
}
LONG = {"AdtlStrgBldRqWriteLongText": 33, "AdtlStrgBldRqCreateLongText": 53}
PIECES = ((0, 70), (70, 70), (140, 60))


def units(text):
    return text.encode("utf-16-le")


def body(ty, nl, vl, vo=0, name=b"", value=b""):
    b = bytearray(200)
    b[0:4] = bytes((ty, nl, vo, vl))
    b[4:4 + len(name)] = name
    b[44:44 + len(value)] = value
    return bytes(b)


def rand_text(rng, n):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-\u00e4\u00df\u20ac\u4e2d"
    return "".join(rng.choice(alphabet) for _ in range(n))


def nonzero_first(rng, n):
    t = rand_text(rng, n)
    return t if t[0] != "\0" else "A" + t[1:]


def case(rng, builder):
    if builder in LONG:
        name = nonzero_first(rng, 20)
        if builder == "AdtlStrgBldRqWriteLongText":
            n = rng.choice([0, 1, 10, 69, 70, 71, 199, 200, 201, 250])
            text = rand_text(rng, n).replace("\0", "x")
            if n > 200:
                return builder, 2, ["h:" + units(name).hex(), "h:" + units(text).hex()], "-"
            value = units(text) + bytes(2 * (200 - n))
            arg = units(text)
        else:
            value = units(rand_text(rng, 200))
            arg = value
        out = b""
        for i, (vo, vl) in enumerate(PIECES):
            ty = LONG[builder] if i == 0 else 33
            out += body(ty, 20, vl, vo, units(name), value[2 * vo:2 * (vo + vl)])
        return builder, 0, ["h:" + units(name).hex(), "h:" + arg.hex()], out.hex()
    ty, nl, vl, kind = TABLE[builder]
    if kind == "none":
        return builder, 0, [], body(ty, nl, vl).hex()
    if kind == "window":
        skip = rng.choice([0, 1, 3, 290, -1, 2**31 - 1, rng.randint(-2**31, 2**31 - 1)])
        count = rng.choice([0, -5, 290, 291, 1000, rng.randint(-2**31, 2**31 - 1)])
        value = struct.pack(">Iiii", MARK, skip, count, MARK)
        return builder, 0, [str(skip), str(count)], body(ty, nl, vl, 0, b"", value).hex()
    if kind == "cname":
        n = rng.randint(1, 30)
        name = nonzero_first(rng, n)
        field = (name[:20] + " " * 20)[:20]
        return builder, 0, ["h:" + units(name).hex()], body(ty, nl, vl, 0, units(field)).hex()
    name = nonzero_first(rng, 20)
    args = ["h:" + units(name).hex()]
    value = b""
    if kind == "ints":
        ints = [rng.randint(-2**31, 2**31 - 1) for _ in range(10)]
        args += [str(v) for v in ints]
        value = struct.pack(">10i", *ints)
    elif kind == "text":
        value = units(rand_text(rng, 40))
        args.append("h:" + value.hex())
    return builder, 0, args, body(ty, nl, vl, 0, units(name), value).hex()


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rng = random.Random(seed)
    for builder in list(TABLE) + list(LONG):
        for _ in range(count):
            name, rc, args, hexbody = case(rng, builder)
            print(name, rc, *args, "=", hexbody)


if __name__ == "__main__":
    main()
