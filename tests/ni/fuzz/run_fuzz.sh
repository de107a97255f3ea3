#!/usr/bin/env bash
# Runs the fuzzers of peer bytes and access-list texts for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz ni 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
# Seeds: a plain and a buffered handle, each a message stream from the wire tables.
printf '\000\000\000\000\010NI_PING\000' > "$corpus/ping"
printf '\001\000\000\000\010NI_PONG\000' > "$corpus/pong"
printf '\000\000\000\000\030NI_RTERR\000\050\001\000\377\377\377\363\000\000\000\000*ERR' > "$corpus/version"
printf '\001\000\000\000\030NI_RTERR\000\050\011\000\377\377\377\363\000\000\000\000\000\000\000\000' > "$corpus/opcode9"
printf '\001\000\000\000\005hello\000\000\000\000' > "$corpus/data"
fuzz_run fuzz_peer_bytes peer_bytes "$corpus"
acl="$build/corpus_acl"
rm -rf "$acl"
mkdir -p "$acl"
# Seeds: a list as the caller's text and as a file.
printf '\000deny 10.1.*.* 3\npermit 10.0.0.0/8\npermit local 0\ndeny ::/0' > "$acl/text"
printf '\001# c\r\nPERMIT [2001:db8::]/32 1 # x\r\ndeny 1100xxxx.*.*.*\n' > "$acl/file"
fuzz_run fuzz_acl_text acl_text "$acl"
fuzz_finish
