#!/usr/bin/env bash
# Builds the compression fuzzers with clang and runs each for a few seconds.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
set -euo pipefail
src="$1"; build="$2"; secs="${3:-4}"; core="$4"
here="$(cd "$(dirname "$0")" && pwd)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVUN_SRC="$src" -DVUN_CORE_LIB="$core" > "$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j 2 > "$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"/{lzh,lzc,block,roundtrip,zlib}
ASAN_OPTIONS=detect_leaks=1 "$build/seedgen" "$corpus"
names=(lzh lzc block roundtrip zlib)
mkdir -p "$build/artifacts"
status=0
for mode in 1 2 3 4 5; do
    name="${names[$((mode - 1))]}"
    echo "== fuzz_compress_$mode ($name)"
    if ! "$build/fuzz_compress_$mode" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name-" "$corpus/$name" > "$build/$name.log" 2>&1; then
        tail -40 "$build/$name.log"
        status=1
    fi
    grep -E "stat::number_of_executed_units" "$build/$name.log" || true
done
[ "$status" -eq 0 ] && echo "fuzzers: clean"
exit "$status"
