#!/bin/sh
# Makes the certificates of the TLS peer test in the folder $1 with the
# openssl command (P-256 keys, valid for two days):
#   ca.pem / ca.key          a test CA (the test trusts it through SSL_CERT_FILE)
#   good.pem / good.key      issued by the CA for DNS:localhost, IP:127.0.0.1 and
#                            IP:127.0.0.2 (a peer that must not take its client's
#                            address for its own listens there)
#   other.pem / other.key    issued by the CA for DNS:mail.wrong.example only
#   untrusted.pem / .key     self-signed for DNS:localhost and IP:127.0.0.1
# Exits non-zero when any step fails.
set -eu

dir=${1:?usage: tls_certs.sh FOLDER}
openssl=${OPENSSL:-openssl}
cd "$dir"

key() {
  "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# A leaf certificate signed by the test CA: name, subject alternative names.
leaf() {
  key "$1.key"
  "$openssl" req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  printf '%s\n' \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "subjectAltName=$2" > "$1.ext"
  "$openssl" x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 2 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

key ca.key
"$openssl" req -x509 -new -key ca.key -subj "/CN=Mailsuite Test CA" -days 2 -sha256 \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem

leaf good "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
leaf other "DNS:mail.wrong.example"

key untrusted.key
"$openssl" req -x509 -new -key untrusted.key -subj "/CN=localhost" -days 2 -sha256 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out untrusted.pem
