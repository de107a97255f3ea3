#!/usr/bin/env python3
"""A second reader of the FQDN list dumps: the records a dump text makes by
the line rules (tokens split at "|" in any order, keys other than the
record's ignored, the first occurrence of a key wins, an empty value is
missing, name, host and a decimal port of 0..65535 required, a value must fit
its field, a key inside a token refuses the line).

    fqdn_lines.py server|group DUMP_HEX RECORDS_JSON
prints "ok", or what differs, and exits 1 then."""
import json
import sys

FIELDS = {"server": (("ASNAME=", "asname", 41), ("HOSTNAME=", "hostname", 1024), ("PORT=", "port", 6),
                     ("VUNSRV=", "vunsrv", 41), ("SNC=", "snc", 256)),
          "group": (("GROUP=", "group", 21), ("HOSTNAME=", "hostname", 1024), ("PORT=", "port", 6),
                    ("SNC=", "snc", 256))}


def record(kind, line):
    rec = {name: "" for _, name, _ in FIELDS[kind]}
    for token in (t for t in line.split("|") if t):
        for key, name, size in FIELDS[kind]:
            if rec[name]:
                continue
            at = token.find(key)
            if at < 0:
                continue
            if at > 0 or len(token) - len(key) + 1 > size:
                return None
            rec[name] = token[len(key):]
            if rec[name]:
                break
    first = FIELDS[kind][0][1]
    if not rec[first] or not rec["hostname"]:
        return None
    port = rec["port"]
    if not port or not port.isdigit() or int(port) > 65535:
        return None
    rec["port"] = int(port)
    return rec


def main():
    kind, text, got = sys.argv[1], bytes.fromhex(sys.argv[2]).decode("latin-1"), json.loads(sys.argv[3])
    want = [r for r in (record(kind, line) for line in text.split("\n") if line) if r is not None]
    if want == got:
        print("ok")
        return 0
    print(json.dumps({"want": want, "got": got}))
    return 1


if __name__ == "__main__":
    sys.exit(main())
