#!/usr/bin/env bash
# Runs the route fuzzers for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz ni/route 1800
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../support/fuzz.sh"
fuzz_start "$@"
packets="$build/corpus-packet" texts="$build/corpus-text"
rm -rf "$packets" "$texts"
mkdir -p "$packets" "$texts"
# Seeds from the wire table: a fresh two-hop packet and one with a hop taken.
python3 -c "
import sys; sys.path.insert(0, '$here/../../../peers')
import route_packet as rp
e = [('10.0.0.1', '3299', ''), ('10.0.0.2', '3300', 'pw')]
open('$packets/fresh', 'wb').write(b'\x02' + rp.encode(e))
open('$packets/taken', 'wb').write(b'\x01' + rp.encode(e, taken=1))
for name, data in rp.malformed(): open('$packets/' + name, 'wb').write(b'\x00' + data)
"
printf '/\000H\000/\000r\000/\000W\000/\000p\000/\000H\000/\000s\000' > "$texts/route"
printf '\001/\000H\000/\000r\000/\000P\000/\000a\000/\000b\000' > "$texts/password"
fuzz_run fuzz_route_packet route_packet "$packets"
fuzz_run fuzz_route_text route_text "$texts"
fuzz_finish
