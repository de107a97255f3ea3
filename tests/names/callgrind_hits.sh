#!/bin/sh
# Instructions per call of the name layer's cache hits, counted by callgrind:
# the stable figure beside the timed benchmarks. Fails only above a generous
# ceiling: a hit that costs that much went past its cache.
set -eu
probe=$1
calls=1000
ceiling=20000
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
status=0
for c in host-first:probeHostHit host-last:probeHostHit serv-cached:probeServCached \
         serv-numeric:probeServNumeric local-cached:probeLocalCached; do
    name=${c%%:*}
    valgrind -q --tool=callgrind --callgrind-out-file="$d/$name.out" --toggle-collect="*${c#*:}*" \
        "$probe" "$name" "$calls"
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$d/$name.out")
    per=$((total / calls))
    echo "$name: $per instructions per call"
    if [ "$per" -gt "$ceiling" ]; then
        echo "$name: above $ceiling instructions per call: the cache was bypassed"
        status=1
    fi
done
exit $status
