#!/usr/bin/env bash
# Runs the fuzzers of the cryptographic library and the TLS layer for SECONDS each.
#   run_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS CORE_LIBRARY
# The targets are in BUILD_DIR, built by the sanitizer build's test
# fuzz_build; its tests run this a few seconds each. The corpus and the
# findings (BUILD_DIR/artifacts) stay in BUILD_DIR. A longer local run, which
# first builds what it needs in build-asan:
#   ./dev fuzz tls 1800
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../support/fuzz.sh"
fuzz_start "$@"

# Seeds: the test PKI's PSE files, and a real ClientHello of openssl s_client.
corpus="$build/corpus"
mkdir -p "$corpus"/{records,pse}
pki="$build/pki"
[ -f "$pki/second.pse" ] || "$here/../make_pki.sh" "$pki" > /dev/null
cp "$pki"/*.pse "$corpus/pse/"
export VUN_FUZZ_PSE="$pki/server.pse"
python3 - "$corpus/records" <<'PY'
import socket, subprocess, sys
out = sys.argv[1]
for i, args in enumerate([[], ["-servername", "a.test", "-alpn", "h2"], ["-tls1_2", "-cipher", "AES128-SHA"]]):
    with socket.socket() as l:
        l.bind(("127.0.0.1", 0)); l.listen(1); l.settimeout(10)
        port = l.getsockname()[1]
        p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + args,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        c, _ = l.accept(); c.settimeout(5)
        hello = c.recv(16384)
        c.close(); p.kill(); p.wait()
    open("%s/hello-%d" % (out, i), "wb").write(bytes([i * 4]) + hello)
PY

# The record reader's seeds: those ClientHellos for each mode, an SSLv2-format
# hello and a request in clear.
mkdir -p "$corpus/tlsrec"
python3 - "$corpus/records" "$corpus/tlsrec" <<'PY'
import glob, os, sys
src, out = sys.argv[1], sys.argv[2]
seeds = [open(f, "rb").read()[1:] for f in sorted(glob.glob(os.path.join(src, "hello-*")))]
v2 = bytes([0x80, 0x2e, 1, 3, 1, 0, 0x15, 0, 0, 0, 0x10]) + bytes(range(21)) + b"B" * 16
seeds += [v2, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"]
for i, seed in enumerate(seeds):
    for mode in (0, 1, 2, 3, 3 | 16, 3 | 8):
        open(os.path.join(out, "seed-%d-%d" % (i, mode)), "wb").write(bytes([mode]) + seed)
PY
export VUN_FUZZ_VUNCRYPTO="$(dirname "$core")/vuncrypto/libvuncrypto.so" VUN_FUZZ_PSE_DIR="$pki"

mkdir -p "$corpus/texts"
printf '\001a.b.c,A.B.C ,*.d\0a.d\0x.a.b.d' > "$corpus/texts/seed-0"
printf '\000web*, my host ,x**y\0web1\0WEB' > "$corpus/texts/seed-1"
printf '\002h2:http/1.1::a\\x41b:\\:' > "$corpus/texts/seed-2"
printf '\003host.a.b.:443\0*.a.b\0w*.a.b\0.a.b\0ab*ba.a.b' > "$corpus/texts/seed-3"

fuzz_run fuzz_vuncrypto_1 records "$corpus/records"
fuzz_run fuzz_vuncrypto_2 pse "$corpus/pse"
fuzz_run fuzz_tls_texts texts "$corpus/texts"
fuzz_run fuzz_tls_records tlsrec "$corpus/tlsrec"
fuzz_finish
