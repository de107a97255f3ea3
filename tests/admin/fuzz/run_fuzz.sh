#!/usr/bin/env bash
# Builds the admin-record fuzzers with clang and runs each for a few seconds.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$here" "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus/records"
# One seed per record family: a text kind, an EM record with sub-opcode 2, a
# reset-table record with a length of 200, an integer kind.
printf '\001\000\000\000rdisp/max_wprun_time' > "$corpus/records/profile"
printf '\031\000\000\000  2ABCDKEY\001OFTHE16CHARS' > "$corpus/records/em"
printf '\133\000\000\000\001\002\003\004\000\007\000\010\000\310abc' > "$corpus/records/buftab"
printf '\077\000\000\000\001\002\003\004' > "$corpus/records/int"
fuzz_run fuzz_admin_records records "$corpus/records"
fuzz_finish
