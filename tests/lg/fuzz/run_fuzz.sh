#!/usr/bin/env bash
# Runs the logon-group fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz lg 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus/records" "$corpus/replies" "$corpus/choice" "$corpus/servers"
# Group records: ttotlen 40, then one version-4 and one version-1 entry laid
# out from the record table (name, "LG_EYECAT", version, fields, release).
python3 - "$corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
def units(s, n):
    return (s + " " * n)[:n].encode("utf-16-le")
def entry(name, version, fields, addr):
    e = bytearray(units(name, 20) + units("LG_EYECAT", 9) + bytes(62))
    e[58] = version
    e[67:69] = struct.pack(">H", 3200)
    e[70:78] = units("753", 4)
    if version <= 2:
        e[59:63] = addr[12:]
        e[78:84] = fields
    else:
        e[78:94] = addr
        if version == 4:
            e[61:67] = fields
    return bytes(e[:120])
mapped = bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1])
fields = bytes([3, 202]) + struct.pack(">hh", 300, 5)
open(corpus + "/records/groups", "wb").write(bytes([40]) + entry("G4", 4, fields, mapped) + entry("G1", 1, fields, mapped))
# Replies: a bulk read of all kinds holding one block with an integer and a
# long text's three pieces, external form as the admin block table gives it.
def rec(body):
    return bytes([21, 0, 0, 0]) + body
def body(t, off, ln, name, value):
    b = bytes([t, 20, off, ln]) + (name + " " * 20)[:20].encode() + value
    return (b + b" " * 100)[:100]
recs = [rec(body(21, 0, 10, "INT", struct.pack(">10i", *range(10))))]
for off, ln in ((0, 70), (70, 70), (140, 60)):
    recs.append(rec(body(23, off, ln, "LONG", b"x" * 76)))
head = b"AD-EYECATCH\0" + bytes([1, 2]) + b"%11d" % 104 + b"%11d" % len(recs)
block = head + b"".join(recs)
open(corpus + "/replies/all", "wb").write(bytes([5]) + struct.pack(">H", len(block)) + block)
open(corpus + "/replies/single", "wb").write(bytes([0]) + struct.pack(">H", len(block)) + block)
# Choice: weighted round robin over two servers with 10 and 20 work processes.
def server(q, d, mask, wp, ip):
    return struct.pack("<iiii", q, d, mask, wp) + (ip + " " * 41)[:41].encode("utf-16-le")
open(corpus + "/choice/wrr", "wb").write(struct.pack("<i", 202) + server(0, 0, -1, 10, "IP=10.0.0.1,x") + server(0, 0, -1, 20, "0"))
# Server list: one entry as the client keeps it (UTF-16 name, host and service
# blank-padded; types; node address; IPv4; port; state; services), all types
# and both system services.
def slist(name, types, services):
    e = units(name, 40) + units("host" + name, 64) + units("vunsrv", 20) + bytes([types])
    e += bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1]) + bytes([10, 0, 0, 1]) + struct.pack(">H", 3200)
    e += bytes([1]) + bytes([services, 0, 0, 0])
    return e
open(corpus + "/servers/two", "wb").write(slist("srv_a", 0xFF, 6) + slist("srv b", 0, 0))
open(corpus + "/choice/best", "wb").write(struct.pack("<i", 50) + server(-2**31, -1, 1, 0, "0") + server(2**31 - 1, 2**31 - 1, 1, 0, "IP=::1"))
PY
fuzz_run fuzz_lg_records records "$corpus/records"
fuzz_run fuzz_lg_replies replies "$corpus/replies"
fuzz_run fuzz_lg_choice choice "$corpus/choice"
fuzz_run fuzz_lg_server_list servers "$corpus/servers"
fuzz_finish
