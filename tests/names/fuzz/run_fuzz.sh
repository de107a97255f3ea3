#!/usr/bin/env bash
# Runs the address-parser fuzzer for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz names 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
i=0
for seed in "1.2.3.4" "10/8" "192.168.*.*" "1.2.3.1100xxxx" "[fe80::1]" "2001:db8/32" "::1.2.3.4" \
            "1:2:3:4:5:6:7:" "[::1]:3300" "host:3300" "::ffff:10.0.0.0/104" "1.2.3.4/33"; do
    printf '%s' "$seed" > "$corpus/seed$i"
    i=$((i + 1))
done
fuzz_run fuzz_addr addr "$corpus"
fuzz_finish
