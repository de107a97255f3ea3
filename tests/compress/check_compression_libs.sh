#!/bin/sh
# Fails unless the library needs liblz4.so.1 and no other compression library.
set -eu
lib="$1"
[ -f "$lib" ] || { echo "no such library: $lib"; exit 2; }
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | grep -qx 'liblz4\.so\.1' || { echo "liblz4.so.1 not needed by $lib"; exit 1; }
other=$(echo "$needed" | grep -E '^lib(z|bz2|lzma|zstd|brotli[a-z]*|lzo2|snappy)\.so' || true)
if [ -n "$other" ]; then
    echo "other compression libraries needed by $lib:"
    echo "$other"
    exit 1
fi
echo "compression: liblz4.so.1 only"
