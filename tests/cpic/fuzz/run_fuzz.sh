#!/usr/bin/env bash
# Runs the CPI-C fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz cpic 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: side-information lines and files, a free-text record in EBCDIC,
# replies, start words.
corpus="$build/corpus"
mkdir -p "$corpus"/{lines,file,partner,reply,word}
python3 - "$corpus" <<'PY'
import sys
corpus = sys.argv[1]
text = ("# comment\nDEST=COMMON_PART\nGWSERV=vungw99\nPROTOCOL=I\nDEST=TEST_[1-10]\n"
        "GWHOST=gwhost1 ; the gateway\n  LU = 1234 \nTP=\"quoted\"\nSNC_MODE=10\nKEEP_SESSION=70000\n"
        "#" + "c" * 290 + "GWHOST=x\n")
open(f"{corpus}/lines/seed", "wb").write(text.encode("utf-16-le"))
open(f"{corpus}/file/seed", "wb").write(text.encode("utf-8"))
record = bytes([0xC6, 0xD9, 0xC5, 0xC5]) + bytes(8) + "   HELLO partner".encode("cp500")
open(f"{corpus}/partner/seed", "wb").write(record)
import struct
for name, req, local, field, data in (("fits", 100, 0, 10, 10), ("long", 28000, 0, 33968, 33968),
                                      ("lies", 32000, 0, 30000, 100), ("local", 2000, 1, 5000, 5000)):
    h = bytearray(80); h[0] = 6; h[1] = 9; struct.pack_into(">iii", h, 52, 2, field, 1)
    open(f"{corpus}/reply/{name}", "wb").write(struct.pack(">HB", req, local) + bytes(h) + bytes(data))
for name, word in (("path", "/opt/vun/bin/vunprog.x"), ("version", "DISK:[DIR]PROG.EXE;3"), ("number", " 77x")):
    open(f"{corpus}/word/{name}", "wb").write(word.encode("utf-16-le"))
PY

fuzz_run fuzz_cpic_1 lines "$corpus/lines"
fuzz_run fuzz_cpic_2 file "$corpus/file"
fuzz_run fuzz_cpic_3 partner "$corpus/partner"
fuzz_run fuzz_cpic_4 reply "$corpus/reply"
fuzz_run fuzz_cpic_5 word "$corpus/word"
fuzz_finish
