#!/usr/bin/env bash
# Runs the compression fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz compress 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"/{lzh,lzc,block,roundtrip,zlib,lz4dec,lz4enc}
ASAN_OPTIONS=detect_leaks=1 "$build/seedgen" "$corpus"
names=(lzh lzc block roundtrip zlib)
for mode in 1 2 3 4 5; do
    name="${names[$((mode - 1))]}"
    fuzz_run "fuzz_compress_$mode" "$name" "$corpus/$name"
done
# LZ4 block streams: a literal block and a block that refers back into it.
printf '\013\000\377\000\2400123456789\011\000\100\000\006\012\000\120abcde' > "$corpus/lz4dec/seed"
head -c 3000 "$src/compress/lz4_blocks.cpp" > "$corpus/lz4enc/seed"
fuzz_run fuzz_lz4_blocks_1 lz4dec "$corpus/lz4dec"
fuzz_run fuzz_lz4_blocks_2 lz4enc "$corpus/lz4enc"
fuzz_finish
