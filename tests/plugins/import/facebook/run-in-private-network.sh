#!/bin/sh
# Runs a test program in a private network and mount namespace in which
# graph.example.test, www.example.test and pictures.example.test name 127.0.0.1 and a throwaway CA is
# trusted by Qt, QtWebKit and OpenSSL. The program serves those names itself
# (on 127.0.0.1:443) with the certificate and key named by ORVIA_TEST_TLS_CERT and
# ORVIA_TEST_TLS_KEY; ORVIA_TEST_UNTRUSTED_TLS_CERT and _KEY name a self-signed
# pair for the same names. Nothing outside the namespace sees the names, the CA
# or the traffic.
#
# Usage: run-in-private-network.sh PROGRAM [ARGUMENTS...]
set -eu

if [ "${ORVIA_TEST_NAMESPACE_STAGE:-}" = inside ]; then
  ip link set lo up
  mount --bind "$ORVIA_TEST_WORK/hosts" /etc/hosts
  mount --bind "$ORVIA_TEST_WORK/certs" /etc/ssl/certs
  exec "$@"
fi

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orvia-facebook-net.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvia throwaway test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>"$work/openssl.log"
openssl req -newkey rsa:2048 -nodes -subj "/CN=www.example.test" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>>"$work/openssl.log"
printf '%s\n' "subjectAltName=DNS:graph.example.test,DNS:www.example.test,DNS:pictures.example.test" \
  "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" >"$work/server.ext"
openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -extfile "$work/server.ext" -out "$work/server.pem" 2>>"$work/openssl.log"

# A certificate for the same names that no trusted CA signed.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=www.example.test" \
  -addext "subjectAltName=DNS:graph.example.test,DNS:www.example.test" \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>>"$work/openssl.log"

# Qt finds roots by hashed file name in /etc/ssl/certs: a private copy with the CA added.
cp -a /etc/ssl/certs "$work/certs"
cp "$work/ca.pem" "$work/certs/orvia-throwaway-test-ca.pem"
if [ -f "$work/certs/ca-certificates.crt" ]; then
  cat "$work/ca.pem" >>"$work/certs/ca-certificates.crt"
fi
openssl rehash "$work/certs" >/dev/null 2>&1

printf '%s\n' "127.0.0.1 localhost graph.example.test www.example.test pictures.example.test" "::1 localhost" \
  >"$work/hosts"

status=0
ORVIA_TEST_NAMESPACE_STAGE=inside ORVIA_TEST_WORK="$work" \
ORVIA_TEST_TLS_CERT="$work/server.pem" ORVIA_TEST_TLS_KEY="$work/server.key" \
ORVIA_TEST_UNTRUSTED_TLS_CERT="$work/untrusted.pem" ORVIA_TEST_UNTRUSTED_TLS_KEY="$work/untrusted.key" \
  unshare --net --mount --propagation private "$0" "$@" || status=$?
exit "$status"
