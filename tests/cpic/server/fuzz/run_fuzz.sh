#!/usr/bin/env bash
# Runs the registered-server fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz cpic/server 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: an incoming conversation with SNC and DT blocks, a cancel, a ping;
# wakeup requests of 32 bytes.
corpus="$build/corpus"
mkdir -p "$corpus"/{incoming,wakeup}
python3 - "$corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
def header(function, info2=0, info3=0, info4=0, vun_rc=0, conv_id=b"GWCONV01", trace=0):
    h = bytearray(80)
    h[0], h[1], h[2], h[10], h[11], h[16], h[21] = 6, function, 3, info2, trace, info3, info4
    struct.pack_into(">i", h, 36, vun_rc)
    h[40:48] = conv_id
    struct.pack_into(">h", h, 78, 7)
    return bytes(h)
snc = bytearray(776)
snc[2:9] = b"p:CN=pa"
snc[773:776] = bytes([9, 1, 1])
dt = bytes([1]) + b"GWTEST\0\0" + bytes(range(32)) + struct.pack(">I", 1)
seeds = {
    "regtp": header(207),
    "regtp_snc_dt": header(207, info2=0x20, info3=0x80, info4=0x02, trace=3) + bytes(snc) + dt,
    "canctp": header(211, vun_rc=731),
    "ping": header(206),
}
for name, data in seeds.items():
    open(f"{corpus}/incoming/{name}", "wb").write(data)
req = struct.pack("=iB3xi4x8xiI", 5, 1, 1, 0, 1)
open(f"{corpus}/wakeup/add", "wb").write(req)
open(f"{corpus}/wakeup/del", "wb").write(struct.pack("=iB3xi4x8xiI", 5, 0, 3, 0, 1))
PY

fuzz_run fuzz_server_1 incoming "$corpus/incoming"
fuzz_run fuzz_server_2 wakeup "$corpus/wakeup"
fuzz_finish
