#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates in DIR (P-256 keys, valid two days):
#   ca.pem / ca-key.pem            the CA that the network namespace runner adds to the system bundle
#   app.pem, other.pem, local.pem  leaf certificates (+ NAME-key.pem) for the website host, a
#                                  second host for redirect targets, and localhost/127.0.0.1
#   wrong.pem                      a trusted leaf for a name no test peer uses (hostname checks)
#   untrusted.pem                  a leaf for all the names above, signed by a CA no one trusts
# Usage: certs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

ca() { # NAME SUBJECT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$2" -keyout "$1-key.pem" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

leaf() { # NAME CA SAN
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$1 test peer" -keyout "$1-key.pem" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' \
    "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -set_serial "0x$(openssl rand -hex 12)" \
    -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Tamsic test CA"
ca stranger-ca "Untrusted test CA"
leaf app ca DNS:app.ombrix.example
leaf other ca DNS:other.ombrix.example
leaf local ca DNS:localhost,IP:127.0.0.1
leaf wrong ca DNS:wrong.ombrix.example
leaf untrusted stranger-ca DNS:app.ombrix.example,DNS:other.ombrix.example,DNS:localhost,IP:127.0.0.1
rm -f stranger-ca-key.pem
