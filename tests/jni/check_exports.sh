#!/bin/sh
# Fails when the library defines a dynamic symbol that is not a JNI native.
set -eu
lib="$1"
[ -f "$lib" ] || { echo "no such library: $lib"; exit 2; }
stray=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^Java_' || true)
if [ -n "$stray" ]; then
    echo "exported symbols that are not JNI natives:"
    echo "$stray"
    exit 1
fi
echo "exports: $(nm -D --defined-only "$lib" | grep -c ' Java_' || true) JNI natives, nothing else"
