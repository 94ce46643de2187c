#!/bin/bash
# What daylogd loses under a steady load, counted report by report, in a private network
# namespace (loopback only): reports sent, lines in the log files (the rotated ones too), lost,
# written twice, out of order, broken lines, and what the kernel dropped for a full receive
# queue. Eight senders, one report of 100 characters per datagram.
#
# Usage (as root): bench/daylogd_loss.sh [options] RATE SECONDS
#   RATE             reports per second, all senders together
#   SECONDS          sending time of one run
#   --runs N         runs of the same point (default 3)
#   --rotate-every S rotate the log every S seconds while reports arrive, with the shipped
#                    logrotate file (packaging/daylogd.logrotate) pointed at the run's log
#   --small-queue B  run daylogd as it runs without root on a system whose receive queue
#                    maximum (net.core.rmem_max) is B bytes, such as Debian's default 212992
#                    (through the tests' preload library, build/default/tests/libnet_fail_calls.so)
#   --daylogd PATH   the daylogd to measure (default build/bench/daylogd)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 rotate_every=0 small_queue=0 daylogd=build/bench/daylogd
preload=build/default/tests/libnet_fail_calls.so
while [ $# -gt 2 ]; do
    case $1 in
    --runs) runs=$2 ;;
    --rotate-every) rotate_every=$2 ;;
    --small-queue) small_queue=$2 ;;
    --daylogd) daylogd=$2 ;;
    --inside) break ;;
    *) echo "daylogd_loss: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done

if [ "${1:-}" != "--inside" ]; then
    [ $# = 2 ] || { sed -n '/^# Usage/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
    [ "$(id -u)" = 0 ] || { echo "daylogd_loss: needs root (it makes its own network namespace)" >&2; exit 1; }
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target daylogd report_flood >/dev/null
    if [ "$small_queue" != 0 ] && [ ! -f "$preload" ]; then
        echo "daylogd_loss: --small-queue needs $preload (cmake --build --preset default --target net_fail_calls)" >&2
        exit 1
    fi
    exec unshare --net --mount --fork "$0" --inside "$runs" "$rotate_every" "$small_queue" "$daylogd" "$1" "$2"
fi
runs=$2 rotate_every=$3 small_queue=$4 daylogd=$5 rate=$6 seconds=$7

mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
work=$(mktemp -d /tmp/daylogd_loss.XXXXXX)
mount -t tmpfs tmpfs "$work"
# An interrupted run still ends its daemon, which lives on in the namespace otherwise.
trap '[ -s "$pid_file" ] && kill -TERM "$(cat "$pid_file")" 2>/dev/null; umount "$work"; rmdir "$work"' EXIT

flood=build/bench/bench/report_flood
senders=8
logdir=$work/log
log=$logdir/32730.log
pid_file=/run/daylogd/32730.pid
sed "s|^/var/log/daylogd/32730.log {|$log {|" packaging/daylogd.logrotate >"$work/logrotate.conf"

udp_counter() { awk -v name="$1" '/^Udp:/ { if (!col) { for (i = 1; i <= NF; i++) if ($i == name) col = i; next } print $col; exit }' /proc/net/snmp; }
queued() {
    local hex
    hex=$(awk '$2 ~ /:7FDA$/ { split($5, q, ":"); print q[2]; exit }' /proc/net/udp)
    printf '%d' "0x${hex:-0}"
}
wait_gone() { for _ in $(seq 1 400); do [ -d "/proc/$1" ] || return 0; sleep 0.05; done; echo "daylogd did not end" >&2; }

# Every log file, oldest first.
log_chain() {
    local n
    for n in $(seq 14 -1 1); do
        if [ -f "$log.$n.gz" ]; then zcat "$log.$n.gz"; elif [ -f "$log.$n" ]; then cat "$log.$n"; fi
    done
    cat "$log"
}

# "distinct repeated out_of_order broken" of the reports in the chain; each sender numbers its
# own range, in which the numbers must rise.
count_reports() {
    awk -v share="$1" '
        !/^<[0-9]+\/[0-9]+\/[0-9]+ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]> [^<]*$/ { broken++ }
        match($0, /seq=[0-9]+ /) {
            n = substr($0, RSTART + 4, RLENGTH - 5) + 0
            if (seen[n]++) { repeated++; next }
            distinct++
            s = int(n / share)
            if (s in last && n < last[s]) disorder++
            last[s] = n
        }
        END { print distinct + 0, repeated + 0, disorder + 0, broken + 0 }'
}

run_once() {
    rm -rf "$logdir" "$work/logrotate.state"
    local env=()
    [ "$small_queue" = 0 ] || env=(env LD_PRELOAD="$PWD/$(dirname "$preload")/libnet_fail_calls.so" NET_FAIL_RCVBUF_MAX="$small_queue")
    "${env[@]}" "$daylogd" -l "$logdir"
    local pid dropped_before reports=$((rate * seconds)) share i pids="" rotations=0
    pid=$(cat "$pid_file")
    dropped_before=$(udp_counter RcvbufErrors)
    share=$((reports / senders))
    for i in $(seq 0 $((senders - 1))); do
        "$flood" frames 32730 "$share" "$((rate / senders))" 1 $((i * share)) >/dev/null &
        pids="$pids $!"
    done
    if [ "$rotate_every" != 0 ]; then
        local next=$rotate_every
        while [ "$next" -lt "$seconds" ]; do
            sleep "$rotate_every"
            logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf"
            rotations=$((rotations + 1))
            next=$((next + rotate_every))
        done
    fi
    wait $pids
    for _ in $(seq 1 200); do [ "$(queued)" = 0 ] && break; sleep 0.05; done
    # A daylogd that a signal ended during the run (one that does not take SIGHUP) is said so;
    # what it logged is counted all the same.
    kill -TERM "$pid" 2>/dev/null || echo "daylogd ended during the run" >&2
    wait_gone "$pid"
    local counts dropped
    counts=$(log_chain | count_reports "$share")
    dropped=$(($(udp_counter RcvbufErrors) - dropped_before))
    set -- $counts
    awk -v sent=$((share * senders)) -v logged="$1" -v repeated="$2" -v disorder="$3" -v broken="$4" \
        -v dropped="$dropped" -v rotations="$rotations" -v files="$(ls "$logdir" | wc -l)" 'BEGIN {
        printf "sent %d logged %d lost %d (%.3f%%) repeated %d out-of-order %d broken-lines %d kernel-drops %d rotations %d files %d\n",
            sent, logged, sent - logged, 100 * (sent - logged) / sent, repeated, disorder, broken, dropped, rotations, files }'
}

echo "daylogd_loss: $daylogd, $rate reports/s for ${seconds}s, $senders senders, rotation every ${rotate_every}s" \
    "(0: none), small queue ${small_queue} (0: as root); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq 1 "$runs"); do run_once; done
