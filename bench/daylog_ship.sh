#!/bin/bash
# Benchmark of the central store tier: reports per second that daylog-ship commits at a real
# PostgreSQL 15, for 1 and for 3 sites at once, beside daylogd's own sustained intake and the
# store's own rate for the same rows loaded by one COPY from a file into the same table (its
# limit), all in the same run; and the processor time per report of the carrier and of
# PostgreSQL. Sites and store in network namespaces of their own (tests/fleet/ship_fleet.sh:
# the shipped schema, TLS with client certificates), on one machine.
#
# Each site's daylogd takes REPORTS reports (report_flood, 5 reports a datagram, 40 000
# datagrams a second, texts of 100 characters) while its carrier is stopped; then the carriers
# start and carry the whole log: the rate is the lines committed over the time from their start
# to the last commit. The store's own rate: the same rows (those of site-1, under another site
# name) written to a file with COPY TO and loaded with one COPY FROM.
#
# Usage (as root): bench/daylog_ship.sh [REPORTS_PER_SITE]   (default 500000)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || { echo "daylog_ship: needs root (it makes its own namespaces)" >&2; exit 1; }
    scripts/install-deps.sh postgresql-15 postgresql-client-15 libbenchmark-dev
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j4 --target daylogd daylog-ship report_flood >/dev/null
    exec unshare --net --mount --fork "$0" --inside "${1:-500000}"
fi
reports=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/daylogd
ip link set lo up
daylogd=$PWD/build/bench/daylogd
ship=$PWD/build/bench/daylog_ship/daylog-ship
flood=$PWD/build/bench/bench/report_flood
packaging=$PWD/packaging
fleet=$packaging/fleet
sites="1 2 3"
work=$(mktemp -d /tmp/daylog_ship_bench.XXXXXX)
. tests/fleet/ship_fleet.sh
need_store_tools
trap 'stop_all; rm -rf "$work"' EXIT
make_net
make_certificates
make_store
clk=$(getconf CLK_TCK)
# Processor seconds (user + system) of the processes given, so far.
cpu_of() { local pid t=0; for pid in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
store_pids() { local pm; pm=$(store_pid); echo "$pm" $(ps -o pid= --ppid "$pm"); }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
logged() { sed -n 's/^daylogd_reports_logged_total //p' "$work/site-$1/run/32730.prom"; }

# ---- daylogd's own intake: each site's daylogd takes the reports, no carrier running -------
fill_site() {
    local n=$1 start
    start=$(now)
    in_site $n "$flood" frames 32730 "$reports" 40000 5 >/dev/null
    all_logged() { kill -USR1 "${daylogd_pid[$n]}"; [ "$(logged $n)" -ge "$reports" ]; }
    wait_for 120 all_logged || fail "site-$n's daylogd logged $(logged $n) of $reports"
    intake[$n]=$(rate "$reports" "$(seconds_since "$start")")
    # Out to the file: daylogd writes its lines out at its stop.
    stop "${daylogd_pid[$n]}" "site-$n's daylogd"
}
declare -A intake
for n in $sites; do make_site $n; start_daylogd $n; fill_site $n; done
echo "daylogd's own intake: $(for n in $sites; do printf 'site-%s %s reports/s; ' $n "${intake[$n]}"; done)"

# ---- carrying: 1 site, then the other 2 and a fresh copy of site-1's log under site-3's -----
carry() {  # carry SITE...: start their carriers, wait until every line is committed
    local n start lines=0 bytes=0 pids="" before_store list=""
    for n in "$@"; do
        lines=$((lines + $(cat "$work/site-$n/log/"32730.log* | wc -l)))
        bytes=$((bytes + $(cat "$work/site-$n/log/"32730.log* | wc -c)))
        list="$list${list:+,}'site-$n'"
    done
    before_store=$(cpu_of $(store_pids))
    start=$(now)
    for n in "$@"; do start_ship $n; pids="$pids ${ship_pid[$n]}"; done
    # Done when the positions reach the end of every log (cheaper to ask than a count).
    done_all() { [ "$(sql_value "SELECT coalesce(sum(end_offset), 0) FROM daylog_positions WHERE site IN ($list)")" -ge $bytes ]; }
    wait_for 900 done_all || fail "the carriers did not carry $lines lines within 900 s"
    # The last transaction's start, by the store's clock (the same machine's).
    seconds=$(sql_value "SELECT extract(epoch FROM max(updated)) FROM daylog_positions WHERE site IN ($list)")
    seconds=$(awk -v a="$start" -v b="$seconds" 'BEGIN { printf "%.3f", b - a }')
    ship_cpu=$(cpu_of $pids)
    store_cpu=$(($(cpu_of $(store_pids)) - before_store))
    for n in "$@"; do stop "${ship_pid[$n]}" "site-$n's carrier"; done
    printf '%-8s %9s lines in %6.2f s: %7s reports/s (%s per site); processor per report: carrier %.2f us, PostgreSQL %.2f us\n' \
        "$# site(s)" "$lines" "$seconds" "$(rate "$lines" "$seconds")" "$(rate "$lines" "$(awk -v s="$seconds" -v k=$# 'BEGIN { print s * k }')")" \
        "$(awk -v c="$ship_cpu" -v k="$clk" -v n="$lines" 'BEGIN { print c / k / n * 1e6 }')" \
        "$(awk -v c="$store_cpu" -v k="$clk" -v n="$lines" 'BEGIN { print c / k / n * 1e6 }')"
}
carry 1
# Site-1's rows, written out for the store's own load below; then site-1 starts over, and all
# three carry at once.
sql -c "COPY (SELECT 'copy-test', file_id, off, ts, level, line FROM daylog_lines WHERE site = 'site-1') TO '$work/store/rows.copy'" ||
    fail "COPY TO failed"
sql -c "DELETE FROM daylog_lines WHERE site = 'site-1'" -c "DELETE FROM daylog_positions WHERE site = 'site-1'" \
    -c "VACUUM ANALYZE daylog_lines" >/dev/null
carry 1 2 3

# ---- the store's own COPY rate for the same rows, into the same table ------------------
before_store=$(cpu_of $(store_pids))
start=$(now)
sql -c "COPY daylog_lines FROM '$work/store/rows.copy'" || fail "COPY FROM failed"
seconds=$(seconds_since "$start")
store_cpu=$(($(cpu_of $(store_pids)) - before_store))
copied=$(sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'copy-test'")
printf 'store COPY %9s rows in %6.2f s: %7s rows/s; processor per row %.2f us\n' "$copied" "$seconds" \
    "$(rate "$copied" "$seconds")" "$(awk -v c="$store_cpu" -v k="$clk" -v n="$copied" 'BEGIN { print c / k / n * 1e6 }')"
