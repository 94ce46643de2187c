#!/bin/bash
# RELP over TLS as the shipped configuration describes it: the commented TLS settings of
# site-forwarder.conf and central-receiver.conf turned on, with certificates of a test CA named
# as the comments say (the site by its name, the central store by its host name). A site's
# reports must reach the central store through it.
# Runs in its own network and mount namespaces (tests/netns/run.sh).
# Usage: daylogd_fleet_tls_netns_test.sh DAYLOGD DAYLOG_SEND FLEET_DIR
set -u
daylogd=$1 send=$2 shipped=$3
reports=20

. "$(dirname "$0")/fleet.sh"
need_fleet_tools openssl
work=/home/disk9/fleet-tls
rm -rf "$work"
mkdir -p "$work/fleet" "$work/tls"
fleet=$work/fleet
sites=1
trap stop_all EXIT

# A CA, and a certificate signed by it for each side, named as the shipped comments name them.
certificate() {
    openssl req -newkey rsa:2048 -nodes -keyout "$work/tls/$1.key" -out "$work/tls/$1.csr" -subj "/CN=$1" \
        2>/dev/null &&
        openssl x509 -req -in "$work/tls/$1.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" \
            -CAcreateserial -out "$work/tls/$1.pem" -days 2 -extfile <(echo "subjectAltName=DNS:$1") 2>/dev/null
}
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" -days 2 \
    -subj /CN=fleet-test-ca 2>/dev/null || fail "openssl could not make the test CA"
certificate logs.example.org && certificate site-1 || fail "openssl could not make the certificates"

# The site: the commented "tls..." lines go into the RELP action.
awk -v dir="$work/tls/" '
    /^#[ ]+tls/ { sub(/^#[ ]+/, ""); gsub("/etc/rsyslog-tls/", dir); tls = tls "           " $0 "\n" }
    { lines[NR] = $0 }
    END {
        for (i = 1; i <= NR; i++) {
            line = lines[i]
            if (line ~ /action\.resumeInterval="[0-9]+"\)$/) { sub(/\)$/, "", line); line = line "\n" tls "           )" }
            print line
        }
    }' "$shipped/site-forwarder.conf" >"$fleet/site-forwarder.conf"
# The central store: its input replaced by the commented one.
awk -v dir="$work/tls/" '
    /^input\(type="imrelp"/ { replace = NR; next }
    /^#   input\(type="imrelp"/ { taking = 1 }
    taking { line = $0; sub(/^#   /, "", line); gsub("/etc/rsyslog-tls/", dir, line); input = input line "\n"; if ($0 ~ /\)$/) taking = 0 }
    { lines[NR] = $0 }
    END { for (i = 1; i <= NR; i++) if (i == replace) printf "%s", input; else if (i in lines) print lines[i] }
    ' "$shipped/central-receiver.conf" >"$fleet/central-receiver.conf"
cp "$shipped/central.logrotate" "$fleet/"
[ "$(grep -c '^ *tls' "$fleet/site-forwarder.conf")" -ge 5 ] || fail "site-forwarder.conf describes no TLS settings"
[ "$(grep -c '^ *tls' "$fleet/central-receiver.conf")" -ge 5 ] || fail "central-receiver.conf describes no TLS settings"
grep -q "tls.myCert=\"$work/tls/site-1.pem\"" "$fleet/site-forwarder.conf" ||
    fail "site-forwarder.conf names no site-1 certificate under /etc/rsyslog-tls/"
grep -q "tls.myCert=\"$work/tls/logs.example.org.pem\"" "$fleet/central-receiver.conf" ||
    fail "central-receiver.conf names no logs.example.org certificate under /etc/rsyslog-tls/"

make_fleet
start_central
start_daylogd 1
write_forwarder_conf 1
start_forwarder 1
seq 1 $reports | sed 's/^/fleet site-1 report /' | nsenter -t "${daylogd_pid[1]}" -n "$send" -p 3 ||
    fail "daylog-send failed"
all_arrived() { [ "$(numbers_in 1 "$(store 1)" | sort -un | wc -l)" = $reports ]; }
# daylogd writes its lines out within about 10 s.
wait_for 60 all_arrived || fail "$(numbers_in 1 "$(store 1)" | sort -un | wc -l) of $reports reports reached the central store over TLS"
grep -q 'Server Name = site-1$' "$(store 1)" || fail "site-1's store lacks its daylogd's \"Server Name = site-1\""
echo "$reports reports of site-1 reached the central store over RELP with TLS"
