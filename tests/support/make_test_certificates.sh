#!/bin/sh
# Makes the certificates of the HTTPS tests in DIR, with openssl's command-line tool:
#   ca.pem                      the test CA that the clients are told to trust
#   server.pem, server.key      for localhost and 127.0.0.1, signed by the test CA
#   unknown-ca.pem, .key        the same names, signed by a CA nobody trusts
#   wrong-name.pem, .key        signed by the test CA, for another name only
#   expired.pem, .key           signed by the test CA, valid until yesterday
#   alpha.pem, beta.pem, .key   signed by the test CA, for alpha.test and beta.test: two
#                               name-based sites on one address
# Elliptic-curve keys: made in milliseconds, where RSA keys take long on a loaded machine.
# Usage: make_test_certificates.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

# A self-signed CA: make_ca NAME SUBJECT
make_ca() {
    new_key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# A server certificate: make_server NAME CA DAYS SUBJECT_ALT_NAMES
make_server() {
    new_key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=netlayer test server"
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" \
        >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$3" \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_ca ca "netlayer test CA"
make_ca other-ca "a CA nobody trusts"
make_server server ca 30 "DNS:localhost,IP:127.0.0.1"
make_server unknown-ca other-ca 30 "DNS:localhost,IP:127.0.0.1"
make_server wrong-name ca 30 "DNS:wrong.example"
make_server alpha ca 30 "DNS:alpha.test"
make_server beta ca 30 "DNS:beta.test"
# -1 day: valid from now until this time yesterday, so expired whatever the clock says.
make_server expired ca -1 "DNS:localhost,IP:127.0.0.1"
