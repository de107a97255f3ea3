#!/usr/bin/env bash
# Runs the code-page fuzzers (file reader, table builder, rules, conversions) for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz codepage 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
printf 'TCPDB\n1100\n6100\n12345\n' > "$corpus/seed0"
printf '1100\r\n\n4103' > "$corpus/seed1"
printf '\377\376\300\n11\000\000\n' > "$corpus/seed2"
fuzz_run fuzz_tcpdb tcpdb "$corpus"
mkdir -p "$build/corpus-builder"
printf '\000\001\001\002\100\000\002\001\002\003\101\005\000\001\003\102' > "$build/corpus-builder/seed0"
fuzz_run fuzz_builder builder "$build/corpus-builder"
mkdir -p "$build/corpus-rules"
printf '\022\0210452,200F,8130D33081308130,FE39FE39' > "$build/corpus-rules/seed0"
printf '\011\015SJ1,unsj,1B2442,1B284A' > "$build/corpus-rules/seed1"
printf '\006\006U+123400200F' > "$build/corpus-rules/seed2"
fuzz_run fuzz_rule_attrs rule_attrs "$build/corpus-rules"
mkdir -p "$build/corpus-convert"
printf '\001\020\000\000a\000b\000' > "$build/corpus-convert/seed0"
printf '\002\040\074\004\377\377\000\000abc' > "$build/corpus-convert/seed1"
printf '\363\201\363\363\000\000\002\007\000\000\010\000\000' > "$build/corpus-convert/seed2"
fuzz_run fuzz_convert convert "$build/corpus-convert"
mkdir -p "$build/corpus-japanese"
printf '\010\040A\210\237\261\033(J\\' > "$build/corpus-japanese/seed0"
printf '\004\020\033$B0!\033(BA' > "$build/corpus-japanese/seed1"
printf '\020\377\210\237\340@' > "$build/corpus-japanese/seed2"
fuzz_run fuzz_japanese japanese "$build/corpus-japanese"
mkdir -p "$build/corpus-east-asian"
printf '\000\001\040A\210\237\201@\210' > "$build/corpus-east-asian/seed0"
printf '\002\011\040a\033$B0!$"\033(Bb\033$' > "$build/corpus-east-asian/seed1"
printf '\020\001\020\330=\336\000\370\375\000A\000B\334\000' > "$build/corpus-east-asian/seed2"
fuzz_run fuzz_east_asian east_asian "$build/corpus-east-asian"
fuzz_finish
