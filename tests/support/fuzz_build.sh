#!/usr/bin/env bash
# Configures and builds every folder's libFuzzer targets in one clang build.
#   fuzz_build.sh SOURCE_DIR BUILD_DIR CORE_LIBRARY FOLDERS_FILE COMPILER
# The core library is the sanitizer build's, which carries the coverage.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$1" build="$2" core="$3" folders="$4" cxx="$5"
mkdir -p "$build"
cmake -S "$here/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVUN_SRC="$src" -DVUN_CORE_LIB="$core" \
    -DVUN_CORE_HAS_COVERAGE=ON -DVUN_FUZZ_FOLDERS="$folders" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" > "$build/build.log" 2>&1 || { grep -A20 FAILED "$build/build.log" | head -80; exit 1; }
echo "fuzz build: done"
