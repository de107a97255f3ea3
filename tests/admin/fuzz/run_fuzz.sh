#!/usr/bin/env bash
# Runs the admin-record fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz admin 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus/records" "$corpus/blocks"
# One seed per record family: a text kind, an EM record with sub-opcode 2, a
# reset-table record with a length of 200, an integer kind.
printf '\001\000\000\000rdisp/max_wprun_time' > "$corpus/records/profile"
printf '\031\000\000\000  2ABCDKEY\001OFTHE16CHARS' > "$corpus/records/em"
printf '\133\000\000\000\001\002\003\004\000\007\000\010\000\310abc' > "$corpus/records/buftab"
printf '\077\000\000\000\001\002\003\004' > "$corpus/records/int"
fuzz_run fuzz_admin_records records "$corpus/records"
# Blocks: a request of one profile record (length chosen as the whole input),
# and the same header claiming 536,870,913 records.
{ printf '\000\000\000\100AD-EYECATCH\000\001\001        104          1\001\000\000\000'; head -c 100 /dev/zero | tr '\0' 'a'; } > "$corpus/blocks/one"
{ printf '\000\000\000\100AD-EYECATCH\000\001\001        104  536870913\001\000\000\000'; head -c 100 /dev/zero; } > "$corpus/blocks/wrap"
fuzz_run fuzz_admin_blocks blocks "$corpus/blocks"
# Storage requests in a block, each input led by the mode byte and the
# foreign flag: a short-text write, a window read-all, and a long-text piece
# beyond the value.
mkdir -p "$corpus/exec"
req() { printf '\002\000AD-EYECATCH\000\001\001        104          1\025\000\000\000'; printf "$1"; head -c "$2" /dev/zero; }
req '\040\024\000\050TEXT                VALUE' 71 > "$corpus/exec/write"
req '\024\024\000\012                    \000\000\034\271\000\000\000\001\000\000\000\002\000\000\034\271' 60 > "$corpus/exec/window"
req '\041\024\310\114LONG                abc' 73 > "$corpus/exec/piece"
python3 "$here/../oracle/adtl_model.py" --seeds "$corpus/exec"
fuzz_run fuzz_admin_exec exec "$corpus/exec"
# Storage files: one line of each kind, and a group line of each version.
mkdir -p "$corpus/file"
printf '# version 1.1\nI\tCOUNT\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\nT\tTEXT\tsome value\nL\tLONG\tpassed over\n' > "$corpus/file/kinds"
printf 'G\tG1\t1\t10.0.0.1\t3200\t753\nG\tG2\t2\t127.0.0.1\t3201\t754\t1\t202\t-1\t60\n' > "$corpus/file/groups"
printf 'G\tG3\t3\t::ffff:10.0.0.3\t3202\t755\nG\tG4\t4\tfe80::1\t3203\t756\t9\t101\t0\t-32768\n' >> "$corpus/file/groups"
python3 "$here/../oracle/adtl_file.py" --seeds "$corpus/file"
fuzz_run fuzz_admin_storage_file file "$corpus/file"
fuzz_finish
