#!/usr/bin/env bash
# Runs the runtime's fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz runtime 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: two option bytes, then UTF-8 with every sequence length, cut and
# malformed forms (decoders, file readers), units of every range (encoders),
# and texts for the formats and the integer parsers (scanning).
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"/{decode,encode,files,scan,osdecode,netfield,markers}
python3 - "$corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
utf8 = [
    "plain ASCII line\n".encode(),
    "h\u00e4 \u20ac \U0001F600 \U0010FFFF\n".encode(),
    b"\xc0\x80\xe0\x80\x80\xed\xa0\x80\xed\xb0\x80\xf4\x90\x80\x80\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf",
    b"a\xe2\x28\xa1b\xc3\x28\x80\xfe\xff\x09\x7f\xc2\x85\xc2\x80\xe2\x82",
]
for i, b in enumerate(utf8):
    for sel in (0, 9, 17, 0x85):
        open(f"{corpus}/decode/{i}-{sel}", "wb").write(bytes([sel, sel]) + b)
        open(f"{corpus}/files/{i}-{sel}", "wb").write(bytes([sel, sel]) + b)
        open(f"{corpus}/osdecode/{i}-{sel}", "wb").write(bytes([sel, sel]) + b)
        open(f"{corpus}/netfield/{i}-{sel}", "wb").write(bytes([sel, sel]) + b + b" x\0y")
def marker(text):
    return b"#[%]VUN" + text + b"\0"
four = marker(b"FileVersion: 7210, 5, 0, 0") + marker(b"ProductVersion: 721, patch 5") + \
    marker(b"Platform: linuxx86_64") + marker(b"SpecialBuild: optU (x)")
for i, b in enumerate([four, b"#[%" + four + marker(b"CompatibilityLevel: 3"), four[:-1],
                       marker(b"Platform: ") + marker(b"FileVersion: " + b"9" * 200)]):
    for sel in (0, 1):
        open(f"{corpus}/markers/{i}-{sel}", "wb").write(bytes([sel]) + b)
units = [0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xE000, 0xFFFF, 0, 0x1F]
values = [0x41, 0x10000, 0x10FFFF, 0x110000, 0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF, 0x80000000]
for sel in range(0, 16):
    open(f"{corpus}/encode/u{sel}", "wb").write(bytes([sel, sel * 3]) + struct.pack(f"<{len(units)}H", *units))
    open(f"{corpus}/encode/v{sel}", "wb").write(bytes([sel, sel * 3]) + struct.pack(f"<{len(values)}I", *values))
texts = ["12 abc", "  -42z", "0x1F 017 019", "(nil) 05 0x1a", "inf -INFINITY nan 1e5 2.5e-1",
         "]a]b -a- ab,c", "99999999999999999999 -9223372036854775809", "\u00a0\u3000 7 \u205f8"]
for i, t in enumerate(texts):
    for sel in range(0, 18, 3):
        open(f"{corpus}/scan/{i}-{sel}", "wb").write(bytes([sel, 11 + i]) + t.encode("utf-16-le"))
PY

fuzz_run fuzz_runtime_1 decode "$corpus/decode"
fuzz_run fuzz_runtime_2 encode "$corpus/encode"
fuzz_run fuzz_runtime_3 files "$corpus/files"
fuzz_run fuzz_runtime_4 scan "$corpus/scan"
fuzz_run fuzz_runtime_5 osdecode "$corpus/osdecode"
fuzz_run fuzz_runtime_6 netfield "$corpus/netfield"
fuzz_run fuzz_runtime_7 markers "$corpus/markers"
fuzz_finish
