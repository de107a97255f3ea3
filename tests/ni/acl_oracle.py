#!/usr/bin/env python3
"""Random access-control lists and addresses with the first-match decision
of Python's ipaddress module, independent of the library's parser.

usage: acl_oracle.py SEED LISTS
For each list prints "LIST", its rules one a line ("permit|deny NETWORK",
IPv4 as written, IPv4-mapped IPv6, or IPv6), then lines "CHECK HEX32 D": an
address as its 16 bytes in IPv6 form (IPv4 mapped) and D, 1 permitted or 0
denied (first matching rule; no match denies).
"""
import ipaddress
import random
import sys

rng = random.Random(int(sys.argv[1]))
V6_BASES = ["2001:db8::", "fd00::", "fe80::", "::"]


def random_rule():
    form = rng.choice(["v4", "v4", "mapped", "v6"])
    if form in ("v4", "mapped"):
        v4 = ipaddress.IPv4Network((rng.getrandbits(32), rng.choice([0, 8, 12, 16, 20, 24, 28, 31, 32])),
                                   strict=False)
        model = ipaddress.IPv6Network(("::ffff:" + str(v4.network_address), 96 + v4.prefixlen))
        text = str(v4) if form == "v4" else "::ffff:%s/%d" % (v4.network_address, 96 + v4.prefixlen)
        return text, model
    base = int(ipaddress.IPv6Address(rng.choice(V6_BASES))) | rng.getrandbits(64) << 32
    net = ipaddress.IPv6Network((base, rng.choice([0, 16, 32, 48, 64, 96, 120, 128])), strict=False)
    return str(net), net


def inside(net):
    host_bits = 128 - net.prefixlen
    return ipaddress.IPv6Address(int(net.network_address) | (rng.getrandbits(host_bits) if host_bits else 0))


for _ in range(int(sys.argv[2])):
    rules = [(rng.choice(["permit", "deny"]),) + random_rule() for _ in range(rng.randint(1, 12))]
    print("LIST")
    for action, text, _ in rules:
        print(action, text)
    for _ in range(16):
        if rng.random() < 0.7:
            addr = inside(rng.choice(rules)[2])
        elif rng.random() < 0.5:
            addr = ipaddress.IPv6Address("::ffff:" + str(ipaddress.IPv4Address(rng.getrandbits(32))))
        else:
            addr = ipaddress.IPv6Address(rng.getrandbits(128))
        decision = 0
        for action, _, net in rules:
            if addr in net:
                decision = 1 if action == "permit" else 0
                break
        print("CHECK %s %d" % (addr.packed.hex(), decision))
