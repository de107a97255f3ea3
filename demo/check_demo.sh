#!/bin/sh
# Runs the demo with 50 calls under -Xcheck:jni: it must exit 0, name every
# step that is available, and leave no JNI warning.
set -u
java="$1" classes="$2" libdir="$3" source="$4"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$libdir" -Dvun.source="$source" -cp "$classes" demo.Demo --calls 50 \
    >"$out" 2>&1
status=$?
cat "$out"
[ $status -eq 0 ] || { echo "demo exited $status"; exit 1; }
for line in '^\[1\] test gateway +listening on 127\.0\.0\.1:' '^\[4\] compression ' '^    LZH level 2: .*\(ratio [0-9]' \
            '^    LZ4: .*\(ratio [0-9]' '^  trace file +/' '^  result +every available check passed'; do
    grep -qE "$line" "$out" || { echo "report lacks: $line"; exit 1; }
done
if grep -q "WARNING in native method\|FATAL ERROR in native method" "$out"; then
    echo "JNI warning"
    exit 1
fi
# The run's own folder holds only its trace file.
dir=$(sed -n 's|^  trace file *\(/.*\)/cpic_demo\.trc$|\1|p' "$out")
case "$dir" in /*/vundemo*) rm -rf "$dir" ;; esac
echo "demo: exit 0, every available step reported"
