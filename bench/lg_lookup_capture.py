#!/usr/bin/env python3
"""Records the frames lg_lookup_bench replays: starts the test message server
(tests/peers/mspeer/mspeer.py) with a load-balanced group of ten servers and a
system ID, lets the benchmark program make one uncached lookup and one system
ID request against it (its --capture mode), and writes what went in and out
of each connection to bench/data/lg_lookup_frames.txt.

    python3 bench/lg_lookup_capture.py build/bench/lg_lookup_bench
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "tests", "peers", "mspeer", "mspeer.py")
OUT = os.path.join(HERE, "data", "lg_lookup_frames.txt")
SERVERS = 10


class Peer:
    def __init__(self):
        self.p = subprocess.Popen([sys.executable, PEER, "--serve", "--deadline", "60"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.p.stdout.readline())["tcp4"]

    def cmd(self, name, **args):
        self.p.stdin.write(json.dumps(dict(args, cmd=name)) + "\n")
        self.p.stdin.flush()
        answer = json.loads(self.p.stdout.readline())
        if answer.get("ok") is False:
            raise RuntimeError("%s: %s" % (name, answer))
        return answer

    def close(self):
        self.cmd("quit")
        self.p.wait(10)


def main():
    peer = Peer()
    try:
        names = ["bench%02d" % i for i in range(SERVERS)]
        peer.cmd("set", storage={"on": True, "mode": 2}, sid={"sid": "BEN"},
                 servers=[{"name": n, "host": "benchhost%02d.test" % i, "serv": "vunsrv00", "msgtypes": 1,
                           "ipv4": "127.0.0.%d" % (i + 1), "servno": 3200 + i} for i, n in enumerate(names)])
        # Members of group 2 (mask bit 30), equal quality; the group's logons
        # before a reread at their largest.
        peer.cmd("storage", clear=True,
                 intg=[[n, [0, 0, 0, 0, 0, 100, 0, 0, 1 << 30, 0]] for n in names],
                 groups=[{"name": "BENCH_LG", "id": 2, "type": 201, "time_reread": 32767,
                          "logon_reread": 32767}])
        subprocess.run([sys.argv[1], "--capture", str(peer.port)], check=True, timeout=60)
        records = peer.cmd("records")["records"]
    finally:
        peer.close()
    conns = []
    for r in records:
        if r.get("kind") == "msg" and r["conn"] not in conns:
            conns.append(r["conn"])
    sections = {conns[0]: "lookup", conns[1]: "sid"}
    lines = ["# Frames of the test message server for bench/lg_lookup_bench.cpp, made by",
             "# bench/lg_lookup_capture.py: each request (in) with the replies it got (out)."]
    for r in records:
        if r.get("kind") != "msg" or "hex_cut" in r:
            continue
        if r["dir"] == "in":
            lines.append("in %s %s" % (sections[r["conn"]], r["hex"]))
        else:
            lines.append("out %s" % r["hex"])
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%d lines to %s" % (len(lines), OUT))


if __name__ == "__main__":
    main()
