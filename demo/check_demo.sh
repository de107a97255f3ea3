#!/bin/sh
# Runs the demo under -Xcheck:jni. "full": 50 calls must all be verified, exit
# 0, every step named, the logon group resolved to the gateway's own port.
# "killed": the server is killed after 20 of 60 calls; the client must name
# the failed call and exit non-zero, not hang.
set -u
mode="$1" java="$2" classes="$3" libdir="$4" source="$5"
out=$(mktemp)
# The demo keeps its trace file for the reader; here its folder goes with the run.
work=$(mktemp -d)
trap 'rm -rf "$out" "$work"' EXIT
run() {
    "$java" -Xcheck:jni -Djava.io.tmpdir="$work" -Djava.library.path="$libdir" -Dvun.source="$source" -cp "$classes" demo.Demo "$@" \
        >"$out" 2>&1
}
expect() {
    for line in "$@"; do
        grep -qE "$line" "$out" || { echo "report lacks: $line"; exit 1; }
    done
}
case "$mode" in
    full)
        run --calls 50
        status=$?
        cat "$out"
        [ $status -eq 0 ] || { echo "demo exited $status"; exit 1; }
        gwport=$(sed -n 's/^\[1\] test gateway *listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$out")
        expect '^\[1\] test gateway +listening on 127\.0\.0\.1:' \
               "^\\[2\\] logon groups +group DEMO_LG at message server 127\\.0\\.0\\.1:[0-9]+ \\(SID DMO, 1 group, 1 server\\) resolved to 127\\.0\\.0\\.1:$gwport\$" \
               '^\[3\] registered server +program VUNDEMO registered' \
               '^\[4\] 50 calls +' '^\[5\] compression ' '^    LZH level 2: [0-9]+ payloads, .*\(ratio [0-9]' \
               '^    LZ4: [0-9]+ payloads, .*\(ratio [0-9]' '^\[6\] code pages ' \
               '^    Latin-1 +1100 .*round trip exact' '^    Cyrillic +1500 .*round trip exact' \
               '^    Japanese +8000 .*round trip exact' '^  conversion +Japanese 8000: round trip exact' \
               '^  calls +50 of 50 made and verified' \
               '^  round trip +median [0-9.]+ ms, p99 [0-9.]+ ms' '^  trace file +/' '^  result +all 50 calls verified' ;;
    killed)
        run --calls 60 --kill-server-after 20
        status=$?
        cat "$out"
        [ $status -ne 0 ] || { echo "demo exited 0 with its server killed"; exit 1; }
        expect '^    FAILED: call 21 of 60 ' '^  calls +20 of 60 made and verified' '^  result +FAILED: call 21 ' ;;
    *) echo "mode full or killed"; exit 2 ;;
esac
if grep -q "WARNING in native method\|FATAL ERROR in native method" "$out"; then
    echo "JNI warning"
    exit 1
fi
echo "demo ($mode): as expected"
