#!/usr/bin/env bash
# Builds the compression fuzzers with clang and runs each for a few seconds.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$here" "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"/{lzh,lzc,block,roundtrip,zlib}
ASAN_OPTIONS=detect_leaks=1 "$build/seedgen" "$corpus"
names=(lzh lzc block roundtrip zlib)
for mode in 1 2 3 4 5; do
    name="${names[$((mode - 1))]}"
    fuzz_run "fuzz_compress_$mode" "$name" "$corpus/$name"
done
fuzz_finish
