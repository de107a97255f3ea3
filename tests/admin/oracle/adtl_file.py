#!/usr/bin/env python3
"""The admin storage file, read and written independently of the library.

Writes a storage file of random integer, text and logon-group lines (group
addresses made with the ipaddress module), has adtl_tool load it and write it
again, and reads the written file back with its own reader: every entry must
come back (addresses compared through ipaddress, so the library's address text
meets a second parser), the file must be UTF-8 (iconv), each tag must have its
number of fields (awk), and a second load and write must give the same bytes
(cmp).

    adtl_file.py <adtl_tool> [--seed N] [--rounds N]
    adtl_file.py --seeds DIR       (storage files as fuzzer seeds)
"""
import argparse
import ipaddress
import os
import random
import subprocess
import sys
import tempfile

FIELDS = {"I": {12}, "T": {3}, "G": {6, 10}, "L": {3}}
NAME_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-/.\u00c4\u00e9\u0416\u65e5\U0001F600"
TEXT_CHARS = NAME_CHARS + "abcdefghijklmnopqrstuvwxyz #%:;=<>\u20ac"


def units(s):
    return len(s.encode("utf-16-le")) // 2


def rand_str(rng, alphabet, low, high, external):
    """A field of at most high units that also fits the external form, where
    the padded field travels as UTF-8 in `external` bytes."""
    while True:
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(low, high)))
        if units(s) <= high and len(s.encode()) + high - units(s) <= external:
            return s


def pad(s, n):
    return s + " " * (n - units(s))


def rand_group(rng):
    vers = rng.randint(1, 4)
    if vers <= 2 or rng.random() < 0.3:
        addr = ipaddress.IPv4Address(rng.getrandbits(32))
        text = str(addr) if vers <= 2 else rng.choice([str(addr), "::ffff:" + str(addr)])
    else:
        addr = ipaddress.IPv6Address(rng.getrandbits(128))
        if addr.ipv4_mapped is not None:
            addr = ipaddress.IPv6Address(int(addr) ^ (1 << 100))
        text = rng.choice([str(addr), addr.exploded])
    g = {"vers": vers, "addr": addr, "addr_text": text, "srv": rng.randint(0, 65535),
         "rel": "".join(rng.choice("0123456789ABC ") for _ in range(rng.randint(1, 4))).lstrip() or "7"}
    if vers in (2, 4):
        g.update(id=rng.randint(0, 255), type=rng.randint(0, 255), tr=rng.randint(-32768, 32767),
                 lr=rng.randint(-32768, 32767))
    return g


def make_storage(rng):
    names = set()

    def name():
        while True:
            n = rand_str(rng, NAME_CHARS, 1, 20, 20)
            if n not in names and n.strip() == n:
                names.add(n)
                return n

    ints = [(name(), [rng.randint(-2**31, 2**31 - 1) for _ in range(10)]) for _ in range(rng.randint(0, 25))]
    texts = [(name(), rand_str(rng, TEXT_CHARS, 1, 40, 76)) for _ in range(rng.randint(0, 25))]
    groups = [(name(), rand_group(rng)) for _ in range(rng.randint(0, 12))]
    return ints, texts, groups


def write_storage(rng, path, storage):
    ints, texts, groups = storage
    lines = ["# version 1.3"]
    # Lines of the kinds interleaved; the file order within a kind is kept.
    queues = [[("I", e) for e in ints], [("T", e) for e in texts], [("G", e) for e in groups]]
    pending = []
    while any(queues):
        pending.append(rng.choice([q for q in queues if q]).pop(0))
    for tag, (name, v) in pending:
        if tag == "I":
            lines.append("\t".join(["I", name] + [str(x) for x in v]))
        elif tag == "T":
            lines.append("\t".join(["T", name, v]))
        else:
            f = ["G", name, str(v["vers"]), v["addr_text"], str(v["srv"]), v["rel"]]
            if v["vers"] in (2, 4):
                f += [str(v["id"]), str(v["type"]), str(v["tr"]), str(v["lr"])]
            lines.append("\t".join(f))
    lines.append("L\tLONG\tpassed over")
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def same_address(vers, text, addr):
    got = ipaddress.ip_address(text)
    if isinstance(got, ipaddress.IPv6Address) and got.ipv4_mapped is not None:
        got = got.ipv4_mapped
    want = addr.ipv4_mapped if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped else addr
    return got == want


def check_written(path, storage):
    """The reader: every entry of the storage in the written file."""
    ints, texts, groups = storage
    problems = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        problems.append("no newline at the end")
    lines = lines[:-1]
    if lines[0] != "# version 1.9":
        problems.append("version line %r" % lines[0])
    got = {"I": [], "T": [], "G": []}
    for line in lines:
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        if fields[0] not in FIELDS or len(fields) not in FIELDS[fields[0]]:
            problems.append("line %r" % line)
            continue
        got.setdefault(fields[0], []).append(fields[1:])
    want_i = [[pad(n, 20)] + [str(x) for x in v] for n, v in ints]
    if got["I"] != want_i:
        problems.append("integers differ:\n  %s\n  %s" % (got["I"][:3], want_i[:3]))
    want_t = sorted([pad(n, 20), pad(v, 40)] for n, v in texts)
    if sorted(got["T"]) != want_t:
        problems.append("texts differ")
    if len(got["G"]) != len(groups):
        problems.append("%d group lines for %d groups" % (len(got["G"]), len(groups)))
    for fields, (name, g) in zip(got["G"], groups):
        want = [pad(name, 20), str(g["vers"]), None, str(g["srv"]), pad(g["rel"], 4)]
        if g["vers"] in (2, 4):
            want += [str(g["id"]), str(g["type"]), str(g["tr"]), str(g["lr"])]
        if fields[:2] + fields[3:] != want[:2] + want[3:] or not same_address(g["vers"], fields[2], g["addr"]):
            problems.append("group %r: %r for %r" % (name, fields, g))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool", nargs="?")
    ap.add_argument("--seed", type=int, default=38)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--seeds", help="write storage files here and stop")
    args = ap.parse_args()
    if args.seeds:
        rng = random.Random(args.seed)
        for i in range(6):
            write_storage(rng, os.path.join(args.seeds, "file-%d" % i), make_storage(rng))
        return 0
    tool = subprocess.Popen([args.tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        tool.stdin.write(line + "\n")
        tool.stdin.flush()
        return tool.stdout.readline().strip()

    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            seed = args.seed * 1000 + r
            rng = random.Random(seed)
            storage = make_storage(rng)
            src, out, again = (os.path.join(tmp, n) for n in ("src.txt", "out.txt", "again.txt"))
            write_storage(rng, src, storage)
            problems = []
            ask("init -1 0 0")
            rc = ask("load " + src)
            if rc != "0":
                problems.append("load gave %s" % rc)
            elif ask("save %s 9" % out) != "0":
                problems.append("save failed")
            else:
                problems += check_written(out, storage)
                if subprocess.run(["iconv", "-f", "UTF-8", "-t", "UTF-8", out], stdout=subprocess.DEVNULL).returncode:
                    problems.append("iconv refuses the file")
                awk = subprocess.run(["awk", "-F\t", '/^#/ {next} {print $1, NF}', out], capture_output=True,
                                     text=True).stdout.split("\n")
                for line in filter(None, awk):
                    tag, n = line.split()
                    if tag not in FIELDS or int(n) not in FIELDS[tag]:
                        problems.append("awk: %s" % line)
                ask("init -1 0 0")
                if ask("load " + out) != "0" or ask("save %s 9" % again) != "0":
                    problems.append("second round failed")
                elif subprocess.run(["cmp", "-s", out, again]).returncode != 0:
                    problems.append("second write differs")
            if problems:
                failures += 1
                print("seed %d:\n  %s" % (seed, "\n  ".join(problems[:5])))
                with open(src, encoding="utf-8") as f:
                    print("  file:\n" + f.read()[:2000])
    tool.stdin.close()
    tool.wait()
    print("%d rounds, %d failing" % (args.rounds, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
