#!/usr/bin/env bash
# Runs the SNC fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz snc 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: frames as a peer sends them, with and without extension items.
corpus="$build/corpus"
mkdir -p "$corpus/frames"
python3 - "$corpus/frames" <<'PY'
import struct, sys
out = sys.argv[1]
def frame(ftype, version, token, data, flags=0, ext=b""):
    head = b"SNCFRAME" + struct.pack(">BBHIIHH", ftype, version, 24 + len(ext), len(token), len(data), 2, flags)
    return head + ext + token + data
seeds = [
    frame(9, 6, b"w" * 40, b""),
    frame(8, 6, b"mic", b"payload"),
    frame(2, 6, b"ctx", b"adapter", 0x5A, struct.pack(">IH", 1, 4) + b"\x00\x02ab"),
    frame(13, 6, b"", b"\x00", 0, struct.pack(">IH", 0x0D, 0) + struct.pack(">H", 2) + b"p:" + struct.pack(">H", 2) + b"\x00\x28"),
    frame(3, 2, b"", b"", 0, b"\x00\x00\x00\x01\x00\x01"),
    frame(1, 6, b"", b"") + frame(7, 6, b"", b"next"),
]
for i, s in enumerate(seeds):
    open(f"{out}/seed-{i}", "wb").write(s)
PY

fuzz_run fuzz_snc_frames frames "$corpus/frames"

mkdir -p "$corpus/text"
printf '\x10AB\x07C' > "$corpus/text/seed-0"
printf '\x05tab\there\xe9' > "$corpus/text/seed-1"
fuzz_run fuzz_snc_network_text text "$corpus/text"

mkdir -p "$corpus/names"
printf "  'p:CN=ALICE'  " > "$corpus/names/seed-0"
printf 'p/krb5:alice@SNC.TEST' > "$corpus/names/seed-1"
printf '\x00\x02\x04\x01\x00\x0b\x06\x09' > "$corpus/names/seed-2"
fuzz_run fuzz_snc_names names "$corpus/names"
# Seeds: a state and role byte each, then frames; 0xFF then an exported block.
mkdir -p "$corpus/session"
python3 - "$corpus/session" <<'PY'
import struct, sys
out = sys.argv[1]
def frame(ftype, token, data, flags=0, ext=b""):
    head = b"SNCFRAME" + struct.pack(">BBHIIHH", ftype, 6, 24 + len(ext), len(token), len(data), 2, flags)
    return head + ext + token + data
seeds = [
    bytes([10, 2]) + frame(9, b"w" * 41, b""),
    bytes([10, 1]) + frame(8, b"mi", b"payload") + frame(7, b"", b"open"),
    bytes([3, 2]) + frame(2, b"token", b"adapter", 0x5A, struct.pack(">IH", 1, 4) + b"\x00\x02ab"),
    bytes([6, 1]) + frame(4, b"token", b"adapter"),
    bytes([10, 1]) + frame(1, b"", b"", 0x0101),
    bytes([5, 2]) + frame(12, b"", b"", 1),
    bytes([10, 1]) + frame(13, b"", b"\x00", 0, struct.pack(">IH", 8, 2) + b"\x00\x28"),
    bytes([0xFF, 0]) + struct.pack("<III", 2016, 0, 0xcaffee0) + bytes(2004),
]
# An exported block with both keys: own (4 bytes) and peer (3 bytes) at the
# key fields of the two name records (offsets 216 and 1016 of the image).
block = bytearray(struct.pack("<III", 2016, 0, 0xcaffee0) + bytes(2004))
for at, length in ((216, 4), (1016, 3)):
    struct.pack_into("<I", block, at + 8, 3)
    struct.pack_into("<H", block, at + 18, length)
seeds.append(bytes([0xFF, 0]) + bytes(block) + b"mine" + b"you")
for i, s in enumerate(seeds):
    open(f"{out}/seed-{i}", "wb").write(s)
PY
fuzz_run fuzz_snc_session session "$corpus/session"
# Seeds: real frames of an MIT pair both ways at each level, unchanged and
# with a byte changed in the header, the token and the data; raw frames.
mkdir -p "$corpus/krb5"
python3 - "$corpus/krb5" <<'PY'
import struct, sys
out = sys.argv[1]
seeds = []
for side in (2, 3):
    for qop in (1, 2, 3):
        seeds.append(bytes([side, qop, 0]) + b"payload of a real frame")
        seeds.append(bytes([side, qop, 3, 0, 9, 0x01, 0, 30, 0x80, 0, 60, 0x10]) + b"x" * 48)
seeds.append(bytes([0, 0]) + b"SNCFRAME" + struct.pack(">BBHIIHH", 9, 6, 24, 40, 0, 2, 0) + b"w" * 40)
seeds.append(bytes([1, 0]) + b"SNCFRAME" + struct.pack(">BBHIIHH", 8, 6, 24, 3, 4, 2, 0) + b"micdata")
for i, s in enumerate(seeds):
    open(f"{out}/seed-{i}", "wb").write(s)
PY
fuzz_run fuzz_snc_session_krb5 krb5 "$corpus/krb5"
fuzz_finish
