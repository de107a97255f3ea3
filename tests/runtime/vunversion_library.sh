#!/bin/sh
# The five version markers survive linking into the shared library, and the
# marker search run on the library file agrees with the library's own answer.
set -eu
lib="$1"
reader="$2"
# Debug information may repeat a line; the search's own marker text stands alone.
markers=$(strings -a "$lib" | grep '^#\[%\]VUN.' | sort -u)
echo "$markers"
[ "$(echo "$markers" | wc -l)" -eq 5 ]
for key in FileVersion ProductVersion Platform SpecialBuild CompatibilityLevel; do
    echo "$markers" | grep -q "^#\[%\]VUN$key: ." || { echo "missing $key"; exit 1; }
done
"$reader" "$lib"
