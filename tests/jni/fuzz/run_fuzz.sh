#!/usr/bin/env bash
# Runs the GUI client launcher's answer-line fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz jni 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus/units" "$corpus/bytes"
# Answers as programs write them: success with and without a connect string,
# an error text, other lines, texts at their limits, characters of 2 to 4 bytes.
python3 - "$corpus" <<'PY'
import sys
corpus = sys.argv[1]
lines = ["RFC_OK conn=A1", "RFC_OK", "RFC_OK ", "RFC_ERROR=bad logon", "RFC_ERROR=", "hello", "RFC_O",
         "RFC_OK " + "c" * 1023, "RFC_OK " + "c" * 1024, "RFC_ERROR=" + "e" * 511, "RFC_ERROR=" + "e" * 512,
         "RFC_OK \u00fc\u20ac\U0001F600", "RFC_OK " + "x" * 2100]
for i, l in enumerate(lines):
    open(f"{corpus}/units/{i}", "wb").write(l.encode("utf-16-le", "surrogatepass"))
    open(f"{corpus}/bytes/{i}", "wb").write((l + "\nRFC_OK second\n").encode("utf-8"))
open(f"{corpus}/bytes/bad", "wb").write(b"RFC_ERROR=a\xffb\xc3\n")
PY
fuzz_run fuzz_gui_answer_1 units "$corpus/units"
fuzz_run fuzz_gui_answer_2 bytes "$corpus/bytes"
fuzz_finish
