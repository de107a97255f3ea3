#!/usr/bin/env bash
# Makes the TLS test PKI in DIR (a private folder of the build tree, made once):
#   make_pki.sh DIR
# A root and an intermediate CA, leaves with SANs (RSA and ECDSA), an expired
# and a not-yet-valid leaf, a client certificate, a clientAuth-only leaf, a
# second unrelated CA, a leaf for a second server name, a leaf whose dNSName
# holds a zero byte, and the PSE files built from them.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
umask 077
export OPENSSL_CONF=/dev/null

ca_config() {  # ca_config NAME: the configuration of CA NAME
    mkdir -p "$1.db/new"
    : > "$1.db/index.txt"
    echo 1000 > "$1.db/serial"
    cat > "$1.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
dir = $dir/$1.db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $dir/$1.crt
private_key = $dir/$1.key
default_md = sha256
default_days = 3650
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
organizationName = optional
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
[ client_only ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
[ sub_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
CNF
}

key() {  # key NAME rsa|ec
    if [ "$2" = ec ]; then
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
    else
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
    fi
}

root_ca() {  # root_ca NAME CN
    key "$1" rsa
    openssl req -x509 -new -key "$1.key" -subj "/O=Vun Test/CN=$2" -days 3650 -sha256 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1.crt" 2>/dev/null
    ca_config "$1"
}

# sign CA NAME SUBJECT-CN EXTENSIONS-SECTION [openssl ca options...] (key NAME.key exists)
sign() {
    local ca="$1" name="$2" cn="$3" ext="$4"
    shift 4
    local extra=()
    if [ -n "${SAN:-}" ]; then extra=(-addext "subjectAltName=$SAN"); fi
    openssl req -new -key "$name.key" -subj "/O=Vun Test/CN=$cn" "${extra[@]}" -out "$name.csr" 2>/dev/null
    openssl ca -batch -notext -config "$ca.cnf" -extensions "$ext" -in "$name.csr" -out "$name.crt" "$@" \
        > "$name.ca.log" 2>&1
}

trusted() {  # trusted CERT: the certificate as a trust anchor block
    openssl x509 -in "$1" -trustout
}

pse() {  # pse OUT KEY CERT [CHAIN...] -- ANCHORS...
    local out="$1" k="$2"
    shift 2
    {
        openssl pkey -in "$k"
        while [ "$1" != -- ]; do cat "$1"; shift; done
        shift
        for a in "$@"; do trusted "$a"; done
    } > "$out"
}

root_ca root "Vun Test Root CA"
key inter rsa
sign root inter "Vun Test Intermediate CA" sub_ca
ca_config inter

SAN="DNS:localhost,DNS:a.test,IP:127.0.0.1,IP:::1"
key server rsa
sign inter server "a.test" leaf
key server_ec ec
sign inter server_ec "a.test" leaf
key expired rsa
sign inter expired "a.test" leaf -startdate 20200101000000Z -enddate 20210101000000Z
key future rsa
sign inter future "a.test" leaf -startdate 20400101000000Z -enddate 20410101000000Z
SAN="DNS:b.test"
key second rsa
sign inter second "b.test" leaf
SAN="DNS:client.test"
key client rsa
sign inter client "Vun Test Client" leaf
key client_only rsa
sign inter client_only "Vun Test Client Only" client_only
# dNSName "bank.test\0.evil.test" beside a plain one.
SAN="DER:$(printf '%s' "302182096f6b2e612e746573748214" "62616e6b2e7465737400" "2e6576696c2e74657374")"
key zero rsa
sign inter zero "ok.a.test" leaf
unset SAN

root_ca other "Vun Other CA"
key stranger rsa
SAN="DNS:localhost,IP:127.0.0.1" sign other stranger "stranger.test" leaf

# Chain files for the real peers: leaf then intermediate.
for n in server server_ec expired future second client client_only zero; do cat "$n.crt" inter.crt > "$n.chain.pem"; done
cat stranger.crt > stranger.chain.pem
# Extra chains a server may send: the root after the intermediate, or (a
# misconfiguration) before it.
cat inter.crt root.crt > inter_root.pem
cat root.crt inter.crt > root_inter.pem

# PSEs: key, own certificate, chain, then trust anchors.
pse server.pse server.key server.crt inter.crt -- root.crt
pse server_ec.pse server_ec.key server_ec.crt inter.crt -- root.crt
pse expired.pse expired.key expired.crt inter.crt -- root.crt
pse future.pse future.key future.crt inter.crt -- root.crt
pse second.pse second.key second.crt inter.crt -- root.crt
pse client.pse client.key client.crt inter.crt -- root.crt
pse stranger.pse stranger.key stranger.crt -- other.crt
trusted root.crt > anon.pse
trusted other.crt > anon_other.pse
echo ok
