#!/usr/bin/env bash
# Runs the gateway-layer fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz cpic/gw 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: a connect answer with an error record, replies of several versions.
corpus="$build/corpus"
mkdir -p "$corpus"/{answer,reply,read}
python3 - "$corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
ans = bytearray(64); ans[0] = 2; ans[54] = 6; ans[55] = 0xFB; ans[20:24] = b"4103"
open(f"{corpus}/answer/ok", "wb").write(bytes(ans))
err = bytearray(136); err[0] = 3; struct.pack_into(">i", err, 130, 748)
rec = b"".join(s + b"\0" for s in [b"*ERR*", b"1", b"denied", b"-1", b"GW"] + [b""] * 15 + [b"*ERR*"])
open(f"{corpus}/answer/error", "wb").write(bytes(err) + rec)
for v, n in ((6, 80), (5, 78), (1, 76), (4, 138)):
    h = bytearray(n); h[0] = v; h[1] = 202; h[30] = 0x05; h[16] = 0x80
    open(f"{corpus}/reply/v{v}", "wb").write(bytes(h) + bytes(340))
# Read replies: capacity, slot version, then a reply with data, with an error
# record, and a gateway ping followed by more.
h = bytearray(80); h[0] = 6; h[1] = 9; h[2] = 3
open(f"{corpus}/read/data", "wb").write(b"\x00\x04\x06" + bytes(h) + b"hello")
e = bytearray(h); e[30] = 0x10; struct.pack_into(">ii", e, 32, 20, 748)
open(f"{corpus}/read/errinfo", "wb").write(b"\x00\x10\x06" + bytes(e) + rec)
p = bytearray(h); p[1] = 206
open(f"{corpus}/read/ping", "wb").write(b"\x00\x10\x06" + bytes(p) + bytes(h))
PY

fuzz_run fuzz_gw_1 answer "$corpus/answer"
fuzz_run fuzz_gw_2 reply "$corpus/reply"
fuzz_run fuzz_gw_3 read "$corpus/read"
fuzz_finish
