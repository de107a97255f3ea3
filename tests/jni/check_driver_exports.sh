#!/bin/sh
# The natives of a class of com.vun.conn.rfc.driver (CpicDriver unless a
# fourth argument names another) that the library exports are exactly those
# `javac -h` names for the Java declarations, less those the JVM must never
# bind (CpicDriver's four, or the fifth argument's JNI names).
set -eu
lib="$1"
javac="$2"
source="$3"
cls="${4:-CpicDriver}"
hidden="${5-nativeCoxclose nativeCoxabort nativeVUN_1CMREGTP2 nativeVUN_1CMACCPTP}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$javac" -h "$work/h" -d "$work/c" "$source"
prefix=Java_com_vun_conn_rfc_driver_${cls}_
grep -ho "${prefix}[A-Za-z0-9_]*" "$work"/h/*.h | sort -u >"$work/declared"
: >"$work/want"
while read -r sym; do
    keep=yes
    for h in $hidden; do [ "$sym" = "$prefix$h" ] && keep=no; done
    [ $keep = yes ] && echo "$sym" >>"$work/want"
done <"$work/declared"
nm -D --defined-only "$lib" | awk '{print $NF}' | grep "^$prefix" | sort -u >"$work/have"
if ! cmp -s "$work/want" "$work/have"; then
    echo "$cls exports differ from the declarations (< declared only, > exported only):"
    diff "$work/want" "$work/have" || true
    exit 1
fi
for h in $hidden; do
    if nm -D "$lib" | grep -q "$prefix$h\$"; then echo "exported but must not be: $prefix$h"; exit 1; fi
done
echo "$cls: $(wc -l <"$work/have") natives exported, as declared"
