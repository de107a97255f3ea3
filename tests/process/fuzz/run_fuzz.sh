#!/usr/bin/env bash
# Runs the error-information fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz process 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: records as a peer sends them, in UTF-8 and in EBCDIC (code page 500),
# and as units behind the control bytes of the ErrCpTo target.
corpus="$build/corpus"
mkdir -p "$corpus"/{net,copy}
python3 - "$corpus" <<'PY'
import struct, sys
corpus = sys.argv[1]
records = [
    ["*ERR*", "1", "(12345)peer closed the connection", "-10", "NI (network interface)", "900", "40", "ni.cpp",
     "3289", "connect to 127.0.0.1:3300 failed", "Sat Dec 12 16:00:00 2026", "connect", "111",
     "Connection refused", "1", "CLIENT", "12345", "127.0.0.1:3300", "", "", "*ERR*"],
    ["*ERR*", "1"] + [""] * 18 + ["*ERR*"],
    ["*ERR*", "1", "t\u00e9xt \u20ac", "3", "COMP", "", "", "m\u00f6d", "2", "d\U0001F600tail"] + [""] * 10 + ["*ERR*"],
]
for i, r in enumerate(records):
    text = "".join(f + "\0" for f in r)
    open(f"{corpus}/net/utf8-{i}", "wb").write(text.encode("utf-8"))
    if all(ord(c) < 256 for c in text):
        open(f"{corpus}/net/ebcdic-{i}", "wb").write(text.encode("cp500"))
    units = text.encode("utf-16-le")
    for field, pick in ((2, 1), (3, 0), (12, 2), (14, 0), (17, 1), (19, 0), (9, 3), (10, 0)):
        value = "v\u00e4lue %s".encode("utf-16-le")
        control = bytes([field, pick]) + struct.pack("<i", 42) + bytes([len(value) // 2])
        open(f"{corpus}/copy/{i}-{field}", "wb").write(control + units + value)
PY

fuzz_run fuzz_errinfo_1 net "$corpus/net"
fuzz_run fuzz_errinfo_2 copy "$corpus/copy"
fuzz_finish
