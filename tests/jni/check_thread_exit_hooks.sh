#!/bin/sh
# Fails when the library registers C++ thread_local destructors: the C library
# keeps a shared object mapped while any thread holding such an object lives,
# so the library could not unload while a thread that once called it runs on.
set -eu
lib="$1"
[ -f "$lib" ] || { echo "no such library: $lib"; exit 2; }
hooks=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -E '^__cxa_thread_atexit(_impl)?(@|$)' || true)
if [ -n "$hooks" ]; then
    echo "thread_local objects with destructors (their threads hold the library):"
    echo "$hooks"
    echo "callers:"
    objdump -d --no-show-raw-insn "$lib" | awk '/^[0-9a-f]+ <.*>:$/ {fn = $2} /call.*__cxa_thread_atexit/ {print fn}' |
        sort -u | c++filt
    exit 1
fi
echo "no thread_local destructors"
