#!/bin/bash
# Load benchmark: daylogd against rsyslog's UDP input writing a file with its default settings,
# side by side in the same run, inside a private network namespace (loopback only).
#
# For each receiver: loss and duplicates at fixed offered rates, the highest offered rate with at
# most 0.1% loss, the reports per second delivered when sending flat out, and the CPU the idle
# receiver uses over 10 s. daylogd is measured with 1 and with 5 report frames per datagram;
# rsyslog gets the same texts as one syslog message per datagram. Both keep the kernel's default
# receive buffer. Every report is numbered, so loss and duplicates are exact.
#
# Usage (as root): bench/daylogd_load.sh [seconds-per-rate]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || { echo "daylogd_load: needs root (it makes its own network namespace)" >&2; exit 1; }
    scripts/install-deps.sh rsyslog libbenchmark-dev
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target daylogd report_flood >/dev/null
    exec unshare --net --mount --fork "$0" --inside "${1:-2}"
fi

seconds_per_rate=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
work=$(mktemp -d /tmp/daylogd_load.XXXXXX)
trap 'rm -rf "$work"' EXIT

daylogd=build/bench/daylogd
flood=build/bench/bench/report_flood
rates="25000 50000 100000 150000 200000 250000 300000 400000 600000"
flat_count=1200000
# One sender process cannot offer much more than 200 000 datagrams a second on loopback, so
# the load comes from several, each with its own share of the rate and of the numbers.
senders=4
rsyslog_port=5514

# Counts distinct and repeated report numbers in a log file: "<distinct> <repeats>".
count_reports() {
    awk '{ if (match($0, /seq=[0-9]+/)) { n = substr($0, RSTART + 4, RLENGTH - 4); if (seen[n]++) d++; else u++ } }
         END { print u + 0, d + 0 }' "$1"
}

wait_gone() {
    local pid=$1
    for _ in $(seq 1 200); do [ -d "/proc/$pid" ] || return 0; sleep 0.05; done
    echo "daylogd_load: process $pid did not end" >&2
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

start_daylogd() {
    rm -rf "$work/daylogd"
    "$daylogd" -l "$work/daylogd"
    for _ in $(seq 1 100); do [ -s /var/run/daylogd/32730.pid ] && break; sleep 0.05; done
    receiver_pid=$(cat /var/run/daylogd/32730.pid)
    receiver_log=$work/daylogd/32730.log
    sleep 0.3
}

stop_daylogd() { kill -TERM "$receiver_pid"; wait_gone "$receiver_pid"; }

start_rsyslog() {
    rm -rf "$work/rsyslog"
    mkdir -p "$work/rsyslog"
    cat > "$work/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$rsyslog_port")
*.* action(type="omfile" file="$work/rsyslog/messages")
CONF
    rsyslogd -n -f "$work/rsyslog/rsyslog.conf" -i "$work/rsyslog/rsyslogd.pid" &
    receiver_pid=$!
    receiver_log=$work/rsyslog/messages
    for _ in $(seq 1 100); do ss -lun | grep -q ":$rsyslog_port " && break; sleep 0.05; done
    sleep 0.3
}

stop_rsyslog() { kill -TERM "$receiver_pid"; wait "$receiver_pid" 2>/dev/null || true; }

# Runs the senders side by side; prints the longest sending time in seconds.
flood() {
    local mode=$1 port=$2 count=$3 rate=$4 per=$5
    local share=$((count / senders)) i pids=""
    for i in $(seq 0 $((senders - 1))); do
        "$flood" "$mode" "$port" "$share" "$(awk -v r="$rate" -v s=$senders 'BEGIN { print r / s }')" "$per" $((i * share)) \
            > "$work/sender.$i" &
        pids="$pids $!"
    done
    wait $pids
    cat "$work"/sender.* | sed 's/.*seconds=//' | sort -n | tail -1
}

# One measured run: prints "offered delivered repeats seconds".
measure() {
    local receiver=$1 mode=$2 port=$3 per=$4 count=$5 rate=$6
    "start_$receiver"
    local secs
    secs=$(flood "$mode" "$port" "$count" "$rate" "$per")
    sleep 1 # let the receiver drain what the socket still holds
    "stop_$receiver"
    [ -f "$receiver_log" ] || : > "$receiver_log"
    local counts
    counts=$(count_reports "$receiver_log")
    echo "$count ${counts% *} ${counts#* } $secs"
}

idle_cpu() {
    "start_$1"
    local before after
    before=$(cpu_ticks "$receiver_pid")
    sleep 10
    after=$(cpu_ticks "$receiver_pid")
    "stop_$1"
    awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f%%", 100 * t / (10 * hz) }'
}

report_receiver() {
    local label=$1 receiver=$2 mode=$3 port=$4 per=$5
    local best=0
    echo "== $label"
    printf "%12s %12s %10s %10s %8s %8s\n" asked/s offered/s offered delivered loss% repeats
    for rate in $rates; do
        local count=$((rate * seconds_per_rate))
        read -r offered delivered repeats secs <<<"$(measure "$receiver" "$mode" "$port" "$per" "$count" "$rate")"
        local loss actual
        loss=$(awk -v o="$offered" -v d="$delivered" 'BEGIN { printf "%.3f", 100 * (o - d) / o }')
        actual=$(awk -v o="$offered" -v s="$secs" 'BEGIN { printf "%.0f", o / s }')
        printf "%12s %12s %10s %10s %8s %8s\n" "$rate" "$actual" "$offered" "$delivered" "$loss" "$repeats"
        # The senders must really have offered the rate for it to count.
        if awk -v l="$loss" -v a="$actual" -v r="$rate" 'BEGIN { exit !(l <= 0.1 && a >= 0.97 * r) }'; then
            best=$rate
        fi
    done
    read -r offered delivered repeats secs <<<"$(measure "$receiver" "$mode" "$port" "$per" "$flat_count" 0)"
    local flat
    flat=$(awk -v d="$delivered" -v s="$secs" 'BEGIN { printf "%.0f", d / s }')
    echo "highest offered rate with <= 0.1% loss: $best reports/s"
    echo "flat out ($senders senders): offered $offered in ${secs}s, delivered $delivered (repeats $repeats): $flat reports/s delivered over the sending time"
    echo "idle CPU over 10 s: $(idle_cpu "$receiver")"
    echo
}

echo "daylogd load benchmark: $(nproc) cores, kernel default UDP receive buffer $(cat /proc/sys/net/core/rmem_default) bytes"
echo
report_receiver "rsyslog imudp -> omfile (defaults), 1 message per datagram" rsyslog syslog "$rsyslog_port" 1
report_receiver "daylogd, 1 report frame per datagram" daylogd frames 32730 1
report_receiver "daylogd, 5 report frames per datagram" daylogd frames 32730 5
