#!/bin/bash
# Throughput benchmark: `netbench http-get --output` against `curl -o`, side by side in one run,
# fetching the same large file from the same stock nginx (tests/support/stock_web_server.sh,
# Debian's default config) over loopback, over HTTP and over HTTPS (TLS checked against the
# test CA of tests/support/make_test_certificates.sh), inside a private network and mount
# namespace with the files on a tmpfs. nginx is ended by its pid afterwards.
#
# For each scheme, REPETITIONS pairs of fetches whose order alternates; each fetched file is
# compared with the served one (a fetch that differs or fails stops the benchmark). Printed per
# fetch: MB/s (10^6 bytes over the fetch's wall time) and the client's processor time (user +
# system); then for each client the median and range of both, and of the pairs' ratios of
# MB/s netbench/curl.
#
# Usage (as root): bench/http_get_vs_curl.sh [megabytes (100)] [repetitions (5)]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || { echo "http_get_vs_curl: needs root (it makes its own network namespace)" >&2; exit 1; }
    scripts/install-deps.sh nginx-light curl openssl
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target netbench >/dev/null
    exec unshare --net --mount --fork "$0" --inside "${1:-100}" "${2:-5}"
fi

megabytes=$2
repetitions=$3
netbench=$PWD/build/bench/netbench
mount --make-rprivate /
ip link set lo up
work=$(mktemp -d /tmp/http_get_vs_curl.XXXXXX)
mount -t tmpfs tmpfs "$work"
chmod 755 "$work"
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    umount "$work"
    rmdir "$work"
}
trap cleanup EXIT

sh tests/support/make_test_certificates.sh "$work/certs" >/dev/null 2>&1
mkdir -p "$work/site/default" "$work/site/alpha" "$work/site/beta"
chmod -R 755 "$work/site"
head -c $((megabytes * 1000000)) /dev/urandom > "$work/site/default/big.bin"
chmod 644 "$work/site/default/big.bin"
sh tests/support/stock_web_server.sh nginx "$work/site" "$work/certs" > "$work/nginx.out" 2>&1 &
server=$!
for _ in $(seq 1 200); do
    curl -s -o /dev/null http://127.0.0.1/ 2>/dev/null && break
    sleep 0.05
done

# Fetches with client $1 over scheme $2 into $work/fetched; prints "MB/s processor-seconds".
fetch() {
    local client=$1 scheme=$2 times
    rm -f "$work/fetched"
    local TIMEFORMAT='%R %U %S'
    if [ "$client" = netbench ]; then
        local tls=()
        [ "$scheme" = https ] && tls=(--tls --cafile "$work/certs/ca.pem")
        times=$( { time "$netbench" http-get --host localhost --path /big.bin "${tls[@]}" \
                     --output "$work/fetched" --timeout 300 >/dev/null 2>"$work/client.err"; } 2>&1 ) ||
            { echo "netbench failed: $(cat "$work/client.err")" >&2; exit 1; }
    else
        times=$( { time curl --silent --show-error --max-time 300 --cacert "$work/certs/ca.pem" \
                     -o "$work/fetched" "$scheme://localhost/big.bin" 2>"$work/client.err"; } 2>&1 ) ||
            { echo "curl failed: $(cat "$work/client.err")" >&2; exit 1; }
    fi
    cmp -s "$work/fetched" "$work/site/default/big.bin" ||
        { echo "$client over $scheme stored other bytes than the server's" >&2; exit 1; }
    awk -v t="$times" -v bytes=$((megabytes * 1000000)) \
        'BEGIN { split(t, x, " "); printf "%.1f %.3f\n", bytes / x[1] / 1e6, x[2] + x[3] }'
}

# Median and range of numbers given one per line: "median [min-max]".
summary() {
    sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%g [%g-%g]", m, v[1], v[NR] }'
}

declare -A last
echo "$megabytes MB from nginx over loopback, $repetitions pairs per scheme (order alternating)"
for scheme in http https; do
    : > "$work/netbench.$scheme"
    : > "$work/curl.$scheme"
    : > "$work/ratio.$scheme"
    for i in $(seq 1 "$repetitions"); do
        if [ $((i % 2)) = 1 ]; then order="netbench curl"; else order="curl netbench"; fi
        for client in $order; do
            result=$(fetch "$client" "$scheme")
            echo "$result" >> "$work/$client.$scheme"
            printf '  %-5s %-8s run %d: %7s MB/s, processor %s s\n' "$scheme" "$client" "$i" $result
            last[$client]=${result%% *}
        done
        awk -v n="${last[netbench]}" -v c="${last[curl]}" 'BEGIN { printf "%.3f\n", n / c }' >> "$work/ratio.$scheme"
    done
    echo "$scheme, median [min-max]:"
    for client in netbench curl; do
        printf '  %-8s %s MB/s, processor %s s\n' "$client" \
            "$(cut -d' ' -f1 "$work/$client.$scheme" | summary)" "$(cut -d' ' -f2 "$work/$client.$scheme" | summary)"
    done
    echo "  netbench/curl MB/s, per pair: $(summary < "$work/ratio.$scheme")x"
done
