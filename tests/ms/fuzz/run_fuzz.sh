#!/usr/bin/env bash
# Runs the message-server client's fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz ms 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus/header"
pad() { printf "%-$2s" "$1"; }
# Messages typed from the header tables: a version-4 reply from the server
# (an admin head behind it), a version-3 reply, a version-2 header naming the
# service vungw00, a 3-byte wake-up, and a header in EBCDIC.
v4reply() {
    printf '**MESSAGE**\000\004\000'; pad - 40; printf '\000\000\000\001\000\000\000\000\000\000\000\000\003\001'
    pad MSG_SERVER 40; printf '\000\000\005\000\001\003'
}
v3reply() {
    printf '**MESSAGE**\000\003\000'; pad - 20; printf '\000\000\000\000\000\000\000\000\000\000\000\000\003\001'
    pad MSG_SERVER 20; printf '\000\000\005\000\001\003'
}
v2header() {
    printf '**MESSAGE**\000\002\000'; pad - 20; printf '\000\000\000\000\000\000\000\000\000\000\000\000\003\001'
    pad MSG_SERVER 20; head -c 20 /dev/zero; pad vungw00 20; head -c 120 /dev/zero; printf 'DATA'
}
ebcdic() {
    printf '\134\134\324\305\342\342\301\307\305\134\134\000\004\000\140'; head -c 39 /dev/zero | tr '\0' '\100'
    printf '\000\000\000\000\000\000\000\000\000\000\000\000\003\001\324\342\307\155\342\305\331\345\305\331'
    head -c 30 /dev/zero | tr '\0' '\100'; printf '\000\000'
}
# The header target: two length bytes, own and target version, the switches, then the message.
{ printf '\000\162\062\000'; v4reply; } > "$corpus/header/v4"
{ printf '\000\112\362\000'; v3reply; } > "$corpus/header/v3"
{ printf '\000\350\042\000'; v2header; } > "$corpus/header/v2"
{ printf '\000\003\102\000\001\002\003'; } > "$corpus/header/wakeup"
{ printf '\000\156\102\001'; ebcdic; } > "$corpus/header/ebcdic"
fuzz_run fuzz_ms_header header "$corpus/header"
# The receive target: the choice byte (own version 4, negotiated 4 or 3, a
# named client of types 0x05), then NI frames: a length of four bytes and the message.
mkdir -p "$corpus/receive"
frame() { local n; n=$(wc -c < "$1"); printf "\\$(printf %03o $((n >> 24 & 255)))\\$(printf %03o $((n >> 16 & 255)))\\$(printf %03o $((n >> 8 & 255)))\\$(printf %03o $((n & 255)))"; cat "$1"; }
m="$build/message"
v4reply > "$m"; { printf '\062'; frame "$m"; } > "$corpus/receive/v4"
v3reply > "$m"; { printf '\066'; frame "$m"; } > "$corpus/receive/v3"
v2header > "$m"; { printf '\061'; frame "$m"; } > "$corpus/receive/v2"
printf 'abc' > "$m"; { printf '\062'; frame "$m"; v4reply > "$m"; frame "$m"; } > "$corpus/receive/wakeup"
ebcdic > "$m"; { printf '\262'; frame "$m"; } > "$corpus/receive/ebcdic"
fuzz_run fuzz_ms_receive receive "$corpus/receive"
# The replies target: the choice byte (reader in its low bits: 0 login, 1
# exchange, 2 release information, 3 server list, 4 an entry alone), then NI
# frames of replies to "-" from MSG_SERVER with their mserrno.
mkdir -p "$corpus/replies"
reply() {
    printf '**MESSAGE**\000\004'; printf "\\$(printf %03o $(($1 & 255)))"; pad - 40
    printf '\000\000\000\001'; head -c 8 /dev/zero; printf '\003\001'; pad MSG_SERVER 40; printf '\000\000'
}
entry() {
    pad appsrv01_TST_00 40; pad apphost01.test 64; pad vunsrv00 20; printf '\001'; head -c 10 /dev/zero
    printf '\377\377\012\000\000\001\012\000\000\001\022\147\001\000\006\000\000\000'; head -c 7 /dev/zero
}
reply 0 > "$m"; { printf '\000'; frame "$m"; } > "$corpus/replies/login"
{ reply 0; printf '\041\000\001\000'; } > "$m"; { printf '\001'; frame "$m"; } > "$corpus/replies/exchange"
{ reply 0; printf '\103\000\001\000'; head -c 66 /dev/zero; printf '\000\000\001\002'; } > "$m"
{ printf '\002'; frame "$m"; } > "$corpus/replies/release"
{ reply -28; printf '\005\000\004\003'; entry; } > "$m"; { printf '\003'; frame "$m"; } > "$corpus/replies/list"
{ reply 0; printf '\005\000\004\003'; entry; entry; } > "$m"; frame "$m" >> "$corpus/replies/list"
{ printf '\004\004'; entry; } > "$corpus/replies/entry"
fuzz_run fuzz_ms_replies replies "$corpus/replies"
# The operations target: the operation's number, the retcode, the reply body
# after its head (the target frames it).
mkdir -p "$corpus/operations"
{ printf '\000\000'; pad HW-1 100; } > "$corpus/operations/hwid"
{ printf '\001\000'; head -c 40 /dev/zero; printf '\000\000\000\003abc'; head -c 509 /dev/zero; } > "$corpus/operations/text"
{ printf '\003\000'; head -c 40 /dev/zero; printf '\000\000\000\007R1'; head -c 8 /dev/zero
  printf '\000\000\000\001\000\000\000\002\000\000\000\003'; } > "$corpus/operations/release"
{ printf '\005\000'; head -c 40 /dev/zero; printf '\000\000\000\011\000\000\000\002'; pad c1 40
  printf '\000\000\000\003\000\000\000\004'; pad c2 40; printf '\000\000\000\005\000\000\000\006'; } > "$corpus/operations/counters"
{ printf '\007\000\001\003'; head -c 1274 /dev/zero; } > "$corpus/operations/statistics"
{ printf '\233\000'; head -c 148 /dev/zero; printf '\000\000\000\003300'; } > "$corpus/operations/value"
{ printf '\256\000'; head -c 44 /dev/zero; printf '\000\005\001\002\003\004\005'; } > "$corpus/operations/services"
{ printf '\015\000\000\005denied'; } > "$corpus/operations/acl"
{ printf '\016\000'; head -c 44 /dev/zero; printf '\000\000\000\003\000\000\000\001abc'; } > "$corpus/operations/tcpinfo"
{ printf '\152\000'; head -c 44 /dev/zero; printf '\000\024\016\020\012\000\000\001\000\004APP1\000\000\000\005host1'
  printf '\000\007VHOST=7\000\020'; head -c 10 /dev/zero; printf '\377\377\012\000\000\001\377\377'; } > "$corpus/operations/vhost"
{ printf '\107\000'; printf 'cluster statistics text'; } > "$corpus/operations/cluster"
fuzz_run fuzz_ms_operations operations "$corpus/operations"
# The road target: the choice byte (operation in its low bits: 0 a
# logon entry, 1 a group's SNC entry, 2 a host name, 3 the system ID, 4 an FQDN
# list, 5 and 6 a key by name and by address, 7 a name by address), then
# the reply's data as the test message server's handlers build them.
mkdir -p "$corpus/road"
python3 - "$src/../tests/peers/mspeer" "$corpus/road" <<'PY'
import struct, sys
sys.path.insert(0, sys.argv[1])
import msops
import mswire as w
out = sys.argv[2]
def seed(name, choice, data):
    with open(out + "/" + name, "wb") as f:
        f.write(bytes([choice]) + data)
entry = {"port": 3200, "ipv4": "10.0.0.1", "host": "apphost01.test", "misc": "m"}
seed("logon", 0x10, w.info_head(44, 0, 1, 3) + msops.logon_entry(entry, 2))
seed("logon6", 0x00, w.info_head(44, 0, 1, 3) + msops.logon_entry(dict(entry, ipv6="fd00::1"), 2))
seed("snc", 0x31, w.info_head(44, 0, 1, 3) + msops.logon_entry(dict(entry, misc="x a name, with blank"), 1))
host = b"lbhost.example.test"
seed("fqn", 0x12, w.info_head(68, 0, 1, 0) + bytes(86) + struct.pack(">HHH", 0, 3600, len(host)) + host)
seed("sid", 0x03, w.info_head(78, 0, 1, 3) + b"TST01234")
d = msops.DEFAULTS["dump"]
servers = "\n".join(msops.dump_line("server", e, None, False) for e in d["servers"]).encode()
groups = "\n".join(msops.dump_line("group", e, "reverse", True) for e in d["groups"]).encode()
seed("servers", 0x24, w.info_head(30, 0, 1, 3) + servers)
seed("groups", 0x14, w.info_head(30, 0, 1, 3) + groups)
key = b"p:CN=appsrv01".ljust(256, b"\0")
seed("keyname", 0x05, w.info_head(8, 0, 1, 11) + bytes(20) + key + bytes(20))
seed("keyname2", 0x05, w.info_head(8, 0, 2, 0) + bytes(40) + key)
seed("keyaddr", 0x06, w.info_head(9, 0, 2, 0) + bytes([10, 0, 0, 1, 14, 16]) + key + bytes(16))
name = b"appsrv01_TST_00"
seed("name2", 0x07, w.info_head(70, 0, 2, 0) + bytes(18) + struct.pack(">i", len(name)) + name)
seed("name1", 0x07, w.info_head(70, 0, 1, 0) + bytes(6) + struct.pack(">i", len(name)) + name)
PY
fuzz_run fuzz_ms_road road "$corpus/road"
# The FQDN target: the choice byte (0 server list, 1 group list, 2 and 3 one
# server or group line), a field size, then the text.
mkdir -p "$corpus/fqdn"
python3 - "$src/../tests/peers/mspeer" "$corpus/fqdn" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import msops
d = msops.DEFAULTS["dump"]
lines = {"server": [msops.dump_line("server", e, o, False) for e in d["servers"] for o in (None, "reverse")],
         "group": [msops.dump_line("group", e, o, True) for e in d["groups"] for o in (None, "reverse")]}
for choice, kind in ((0, "server"), (1, "group"), (2, "server"), (3, "group")):
    text = "\n".join(lines[kind] + ["ASNAME=c|HOSTNAME=c.test|PORT=70000", "XPORT=1|garbage"])
    with open("%s/%s%d" % (sys.argv[2], kind, choice), "wb") as f:
        f.write(bytes([choice, 47]) + text.encode())
PY
fuzz_run fuzz_ms_fqdn fqdn "$corpus/fqdn"
# The statistics target: the choice byte (top bit clear: a buffer size and a
# statistics record; set: an admin block answering a profile value or, with
# 0x40, the time information), then the bytes. Records typed from the
# record's table; blocks built by the admin oracle as the test message
# server answers.
mkdir -p "$corpus/statistics"
python3 - "$src/../tests/peers/mspeer" "$corpus/statistics" <<'PY'
import os, struct, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "..", "..", "admin", "oracle"))
import adrec
out = sys.argv[2]
def seed(name, data):
    with open(out + "/" + name, "wb") as f:
        f.write(data)
for version in (1, 2, 3):
    rec = bytearray(1276)
    rec[0], rec[1] = 1, version
    struct.pack_into(">IIII", rec, 4, 5, 3, 0, 0)
    struct.pack_into(">II", rec, 28, 7, 2)
    struct.pack_into(">I", rec, 68, 200)
    struct.pack_into(">I", rec, 744, 50)
    for i in range(80):
        struct.pack_into(">II", rec, 72 + 8 * i, i + 1, 0)
    rec[1216:1240] = b"Sun Dec 13 10:00:00 2026"
    seed("stat%d" % version, bytes([100]) + bytes(rec))
def block(records):
    exts = []
    for opcode, errno, text in records:
        internal = bytes([opcode, 0, 1, errno]) + text[:100].ljust(100).encode("utf-16-le")
        exts.append(adrec.rec_to_ext(internal, bytes(4) + b" " * 100)[0])
    return adrec.block_header(len(exts), typ=2) + b"".join(exts)
seed("profile", bytes([0x88]) + block([(1, 0, "VUN_RELEASE=123")]))
seed("continued", bytes([0xBF]) + block([(1, 3, "N=" + "v" * 98), (1, 0, "rest")]))
seed("timeinfo", bytes([0xC0]) + block([(8, 0, "         4220261213120000CET             7")]))
PY
fuzz_run fuzz_ms_statistics statistics "$corpus/statistics"
fuzz_finish
