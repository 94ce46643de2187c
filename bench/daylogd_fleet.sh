#!/bin/bash
# Benchmark of the fleet tier with the shipped configuration (packaging/fleet): reports per
# second end to end, from the senders to the central store, for 1 and 3 sites, next to
# daylogd's own intake in the same run (its reports_logged counter), and the processor time of
# each site's forwarder (and of the central receiver) per report, from /proc/PID/stat (utime +
# stime). The sites and the central store are network namespaces on one machine
# (tests/fleet/fleet.sh), so they share its processors.
#
# Each point: every site's daylogd gets REPORTS numbered reports (100-character texts) from
# report_flood as fast as it sends them; a point ends when the central store holds every
# report of every site. daylogd writes its log out at least every 10 seconds, so the end to end
# time includes up to that much of daylogd's buffering. The shipped forwarder (one RELP
# session per message) is measured next to the same forwarder with RebindInterval="0" (one
# session for all), the baseline that shows what the per-message session costs.
#
# Usage (as root): bench/daylogd_fleet.sh [REPORTS per site, 20000 by default]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || { echo "daylogd_fleet: needs root (it makes its own namespaces)" >&2; exit 1; }
    scripts/install-deps.sh rsyslog rsyslog-relp libbenchmark-dev
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target daylogd report_flood >/dev/null
    exec unshare --net --mount --fork "$0" --inside "${1:-20000}"
fi

reports=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /run
root=$(mktemp -d /tmp/daylogd_fleet.XXXXXX)
daylogd=$PWD/build/bench/daylogd
flood=$PWD/build/bench/bench/report_flood
shipped=$PWD/packaging/fleet
hz=$(getconf CLK_TCK)
sites=""
work=""
fleet=""
# shellcheck source=../tests/fleet/fleet.sh
. tests/fleet/fleet.sh
trap 'stop_all; rm -rf "$root"' EXIT

# Processor seconds of process $1 so far (user + system).
cpu_seconds() { awk -v hz="$hz" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
logged() {
    kill -USR1 "${daylogd_pid[$1]}"
    sleep 0.05
    awk '$1 == "daylogd_reports_logged_total" { print $2 }' "$work/site-$1/run/32730.prom" 2>/dev/null
}
stored() { grep -c 'seq=' "$(store "$1")" 2>/dev/null || true; }
# Distinct and repeated report numbers in the store of site $1: "<distinct> <repeats>".
distinct_stored() {
    awk '{ if (match($0, /seq=[0-9]+/)) { n = substr($0, RSTART + 4, RLENGTH - 4); if (seen[n]++) d++; else u++ } }
         END { print u + 0, d + 0 }' "$(store "$1")"
}
all_logged() { local n; for n in $sites; do [ "$(logged $n)" = "$reports" ] || return 1; done; }
all_stored() { local n; for n in $sites; do [ "$(stored $n)" -ge "$reports" ] || return 1; done; }

# One point: $1 sites, forwarders with RebindInterval $2. Prints one line of the table.
run_point() {
    local count=$1 rebind=$2 n start daylogd_done store_done forwarders="" central
    sites=$(seq 1 "$count" | tr '\n' ' ')
    work=$root/$count-$rebind
    fleet=$work/fleet
    mkdir -p "$fleet"
    cp "$shipped"/* "$fleet/"
    sed -i "s/RebindInterval=\"1\"/RebindInterval=\"$rebind\"/" "$fleet/site-forwarder.conf"
    grep -q "RebindInterval=\"$rebind\"" "$fleet/site-forwarder.conf" || fail "site-forwarder.conf has no RebindInterval"
    make_fleet
    start_central
    for n in $sites; do
        start_daylogd $n
        write_forwarder_conf $n
        start_forwarder $n
    done
    sleep 2  # the forwarders read the logs' first lines and connect
    start=$(now)
    for n in $sites; do
        nsenter -t "${daylogd_pid[$n]}" -n "$flood" frames 32730 "$reports" 0 1 >/dev/null &
    done
    wait_for 600 all_logged || fail "daylogd did not log every report within 600 s"
    daylogd_done=$(now)
    wait_for 900 all_stored || fail "the central store did not get every report within 900 s"
    store_done=$(now)
    # Each forwarder's processor per report of its site, in microseconds: "a/b/c".
    for n in $sites; do
        forwarders=$forwarders$(awk -v t="$(cpu_seconds "${forwarder_pid[$n]}")" -v r="$reports" \
            'BEGIN { printf "%.0f", 1e6 * t / r }')/
    done
    forwarders=${forwarders%/}
    central=$(cpu_seconds "$central_pid")
    local lost=0 repeats=0 d r
    for n in $sites; do
        read -r d r <<<"$(distinct_stored $n)"
        lost=$((lost + reports - d))
        repeats=$((repeats + r))
    done
    stop_all
    awk -v c="$count" -v rb="$rebind" -v r="$reports" -v s="$start" -v dd="$daylogd_done" -v sd="$store_done" \
        -v f="$forwarders" -v ce="$central" -v l="$lost" -v rep="$repeats" 'BEGIN {
        total = c * r; intake = total / (dd - s); e2e = total / (sd - s)
        printf "%5d %8d %12.0f %16.0f %8.4f %15s %13.1f %5d %7d\n", c, rb, intake, e2e, e2e / intake,
            f, 1e6 * ce / total, l, rep }'
}

echo "fleet benchmark: $reports reports per site, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%5s %8s %12s %16s %8s %15s %13s %5s %7s\n" sites rebind "daylogd/s" "end to end/s" ratio \
    "fwd us/report" "ctr us/report" lost repeats
for count in 1 3; do
    for rebind in 1 0; do run_point "$count" "$rebind"; done
done
echo "rebind 1: the shipped forwarder (a RELP session per message); 0: one session for all."
echo "daylogd/s: reports logged per second by all daylogds; end to end/s: reports in the central store"
echo "per second; ratio: end to end / daylogd; fwd: processor of each site's forwarder per report of"
echo "its site; ctr: of the central receiver per report; lost and repeats: at the central store."
