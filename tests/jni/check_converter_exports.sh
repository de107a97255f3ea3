#!/bin/sh
# The ConverterJNI natives: javac -h names exactly the 18 of the interface,
# and the library exports no ConverterJNI native that is not declared.
set -eu
lib="$1"
javac="$2"
source="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=Java_com_vun_i18n_cp_ConverterJNI_
for n in ConvertInit ConvertFinish ConvertXToC ConvertXToCArr ConvertXToCArrR ConvertCToX ConvertCToXArr \
         ConvertCToXArrR ConvertXToX GetLastError GetSystemCodePage CheckRequiredVersion GetVersion \
         GetShortcutType GetSb2UcTab GetUc2SbTab GetDb2UcTab GetUc2DbTab; do
    echo "$prefix$n"
done | sort >"$work/want"
"$javac" -h "$work/h" -d "$work/c" "$source"
grep -ho "${prefix}[A-Za-z0-9_]*" "$work"/h/*.h | sort -u >"$work/declared"
if ! cmp -s "$work/want" "$work/declared"; then
    echo "ConverterJNI declarations differ from the interface (< interface only, > declared only):"
    diff "$work/want" "$work/declared" || true
    exit 1
fi
nm -D --defined-only "$lib" | awk '{print $NF}' | grep "^$prefix" | sort -u >"$work/have" || true
extra=$(comm -13 "$work/declared" "$work/have")
if [ -n "$extra" ]; then
    echo "exported but not declared: $extra"
    exit 1
fi
echo "ConverterJNI: $(wc -l <"$work/have") of $(wc -l <"$work/declared") natives exported"
