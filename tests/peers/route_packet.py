#!/usr/bin/env python3
"""The route packet "NI_ROUTE" read and written from its wire table alone.

Header, 24 bytes: eye-catcher "NI_ROUTE" and a zero byte, route version (2),
NI version (40), entry count, talk mode, two zero bytes, remaining entries,
entries length and current offset (both 4 bytes big-endian). Then the
entries: host, service and password, each a zero-terminated byte string.

Used as a program: `route_packet.py decode FILE` reads one hexadecimal packet
a line and prints each as a header line and one line per entry.
"""
import struct
import sys

EYE = b"NI_ROUTE\x00"
HEADER = 24
MAX_ENTRIES_LEN = 10000
VERSION = 2


class Malformed(Exception):
    pass


def decode(data):
    """Header fields and the list of entries (host, service, password) of a packet."""
    if len(data) < HEADER:
        raise Malformed("short header")
    if data[:9] != EYE:
        raise Malformed("eye-catcher")
    version, ni_version, count, talk = data[9], data[10], data[11], data[12]
    reserved = data[13:15]
    remaining = data[15]
    length, offset = struct.unpack(">II", data[16:24])
    if length > MAX_ENTRIES_LEN or length != len(data) - HEADER:
        raise Malformed("entries length %d of %d bytes" % (length, len(data) - HEADER))
    area = data[HEADER:]
    entries, starts, pos = [], [], 0
    while pos < length:
        parts = []
        starts.append(pos)
        for _ in range(3):
            end = area.find(b"\x00", pos)
            if end < 0:
                raise Malformed("unterminated entry at %d" % pos)
            parts.append(area[pos:end].decode("ascii", "replace"))
            pos = end + 1
        entries.append(tuple(parts))
    if len(entries) != count:
        raise Malformed("count %d, entries %d" % (count, len(entries)))
    if offset != length and offset not in starts:
        raise Malformed("offset %d not at an entry" % offset)
    if remaining > count:
        raise Malformed("remaining %d > count %d" % (remaining, count))
    return {
        "version": version, "ni_version": ni_version, "count": count, "talk": talk,
        "reserved": bytes(reserved), "remaining": remaining, "length": length,
        "offset": offset, "entries": entries, "starts": starts,
    }


def encode(entries, talk=0, taken=0, version=2, ni_version=40, count=None, remaining=None,
           length=None, offset=None, eye=EYE, reserved=b"\x00\x00"):
    """A packet of the given entries with `taken` hops already taken; any
    header field may be forced to a wrong value for the reader tests."""
    area = b""
    starts = []
    for host, serv, password in entries:
        starts.append(len(area))
        for part in (host, serv, password):
            area += (part.encode("latin-1") if isinstance(part, str) else part) + b"\x00"
    if offset is None:
        offset = starts[taken] if taken < len(starts) else len(area)
    if count is None:
        count = len(entries)
    if remaining is None:
        remaining = count - taken
    if length is None:
        length = len(area)
    head = eye + bytes([version, ni_version, count & 0xFF, talk]) + reserved
    head += bytes([remaining & 0xFF]) + struct.pack(">II", length, offset)
    return head + area


def describe(p):
    lines = ["v=%d ni=%d count=%d talk=%d rsv=%s rem=%d len=%d off=%d" % (
        p["version"], p["ni_version"], p["count"], p["talk"], p["reserved"].hex(),
        p["remaining"], p["length"], p["offset"])]
    lines += ["(%s|%s|%s)" % e for e in p["entries"]]
    return "\n".join(lines)


def malformed():
    """Named packets that a reader must refuse, each of the bytes it is given."""
    good = [("10.0.0.1", "3299", ""), ("10.0.0.2", "3300", "pw")]
    full = encode(good)
    area = full[HEADER:]
    yield "host-unterminated", encode([], count=1, remaining=1, offset=0, length=3) + b"abc"
    yield "password-unterminated", encode([], count=1, remaining=1, offset=0, length=6) + b"h\x00s\x00pw"
    yield "service-at-end", encode([], count=1, remaining=1, offset=0, length=4) + b"h\x00s\x00"
    yield "length-over-limit", encode(good, length=MAX_ENTRIES_LEN + 1)
    yield "length-past-data", encode(good, length=len(area) + 1)
    yield "length-huge", encode(good, length=0xFFFFFFF0)
    yield "remaining-over-count", encode(good, remaining=3)
    yield "offset-at-end", encode(good, offset=len(area))
    yield "offset-past-end", encode(good, offset=len(area) + 5)
    yield "offset-huge", encode(good, offset=0xFFFFFFFF)


def main(argv):
    if len(argv) == 2 and argv[1] == "malformed":
        for name, data in malformed():
            print(name, data.hex())
        return 0
    if len(argv) == 3 and argv[1] == "decode":
        with open(argv[2]) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    print(describe(decode(bytes.fromhex(line))))
                except Malformed as e:
                    print("malformed: %s" % e)
                print("--")
        return 0
    print("usage: route_packet.py decode FILE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
