#!/bin/bash
# Load benchmark: daylogd against rsyslog's UDP input writing a file, side by side in the same
# run, inside a private network namespace (loopback only).
#
# Both receivers get the same reports (texts of 100 characters, numbered, so loss and
# duplicates are exact) and the same 8 MiB socket receive queue (daylogd asks for it itself;
# rsyslog through imudp's rcvbufSize). Senders wake once a millisecond, send the datagrams due
# and sleep again, so they do not take processors away from a receiver that sleeps.
#
# For each receiver and each offered rate (stated in datagrams/s and reports/s), three runs of
# at least the given seconds each; a run ends when the receiver has drained its socket and gone
# quiet, and that drain time counts. Reported: loss (median [min-max]), processor time per
# delivered report, the highest offered rate with at most 0.1% loss (the ladder stops at the
# first rate above it), the rate delivered when the senders go flat out, and the processor the
# idle receiver uses over 5 s. daylogd is measured with 1 and with 5 reports per datagram;
# rsyslog takes one message per datagram. After each daylogd run its own view from its counters
# file (reports logged, datagrams the kernel dropped, frames it dropped itself) is printed next
# to what the senders sent, and checked against it.
#
# With --cost REVISION, only daylogd is measured: the daylogd of this checkout against the one
# of a git revision (built here), in pairs of runs: processor per report while it drains a full
# queue, and at 50 000 reports/s, 1 report per datagram (a few minutes; see compare_cost).
#
# With --allow NETWORKS, the same pairs compare this checkout's daylogd without -a (before) and
# with -a NETWORKS (after): what checking every datagram's sender costs. The senders are on
# 127.0.0.1, so the list must take it; put it last, so that every network is tried.
#
# Usage (as root): bench/daylogd_load.sh [--cost REVISION | --allow NETWORKS] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" = 0 ] || { echo "daylogd_load: needs root (it makes its own network namespace)" >&2; exit 1; }
    scripts/install-deps.sh rsyslog libbenchmark-dev
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target daylogd report_flood >/dev/null
    baseline=""
    if [ "${1:-}" = "--cost" ]; then
        # The other revision's daylogd, built on its own beside the bench build.
        revision=${2:?"--cost needs a git revision"}
        shift 2
        src=build/bench-baseline/src
        rm -rf "$src" && mkdir -p "$src"
        git archive "$revision" | tar -x -C "$src"
        cmake -S "$src" -B build/bench-baseline/build -DCMAKE_BUILD_TYPE=Release -DNET_BUILD_TESTS=OFF >/dev/null
        cmake --build build/bench-baseline/build --target daylogd --parallel 4 >/dev/null
        baseline="build/bench-baseline/build/daylogd $revision"
    fi
    allow=""
    if [ "${1:-}" = "--allow" ]; then
        allow=${2:?"--allow needs a list of networks"}
        shift 2
        baseline="build/bench/daylogd without -a"
    fi
    exec unshare --net --mount --fork "$0" --inside "${1:-5}" "$baseline" "$allow"
fi

seconds_per_run=$2
baseline=${3:-}
# -a for the "after" daylogd of the pairs (empty: none).
allow=${4:-}
daylogd_allow=""
repetitions=3
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
work=$(mktemp -d /tmp/daylogd_load.XXXXXX)
trap 'rm -rf "$work"' EXIT

daylogd=build/bench/daylogd
flood=build/bench/bench/report_flood
# daylogd's counters, written a last time at its shutdown.
counters=/var/run/daylogd/32730.prom
# Offered reports per second (datagrams per second times reports per datagram), climbed until
# the loss passes 0.1%.
ladder="25000 50000 100000 150000 200000 300000 400000 600000 800000"
# Eight senders, so that the load still comes when the machine is busy with other work.
senders=8
rsyslog_port=5514
receive_queue=8388608
hz=$(getconf CLK_TCK)

# Counts distinct and repeated report numbers in a log file: "<distinct> <repeats>".
count_reports() {
    awk '{ if (match($0, /seq=[0-9]+/)) { n = substr($0, RSTART + 4, RLENGTH - 4); if (seen[n]++) d++; else u++ } }
         END { print u + 0, d + 0 }' "$1"
}

# Median and range of numbers given one per line: "median [min-max]" with printf format $1.
summary() {
    sort -g | awk -v f="$1" '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf f " [" f "-" f "]", m, v[1], v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wait_gone() {
    local pid=$1
    for _ in $(seq 1 200); do [ -d "/proc/$pid" ] || return 0; sleep 0.05; done
    echo "daylogd_load: process $pid did not end" >&2
}

# Processor ticks of every thread of process $1 (summed per thread: the process's own line does
# not count its threads everywhere).
cpu_ticks() { cat "/proc/$1"/task/*/stat 2>/dev/null | awk '{ t += $14 + $15 } END { print t + 0 }'; }
# The same in nanoseconds (schedstat), for figures finer than a tick.
cpu_ns() { cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f", t }'; }
now() { date +%s.%N; }

# Bytes waiting in the receive queue of the UDP socket bound to port $1.
queued() {
    local hex
    hex=$(awk -v p="$(printf ':%04X' "$1")" '$2 ~ p"$" { split($5, q, ":"); print q[2]; exit }' /proc/net/udp)
    [ -z "$hex" ] || printf '%d' "0x$hex"
}

# Waits until the receiver (pid $1, port $2, log $3) is done: its socket empty, its log file
# unchanged and at most one processor tick used over 100 ms. Prints the seconds that took, not
# counting those 100 ms. (daylogd's own lines wait in its stream buffer until it ends; it has
# handled a report as soon as it has taken it from the socket.)
drain() {
    local pid=$1 port=$2 log=$3 start quiet_since="" last now_state state
    start=$(now)
    last="x"
    for _ in $(seq 1 600); do
        state="$(queued "$port") $(stat -c %s "$log" 2>/dev/null || echo 0)"
        now_state="$state $(cpu_ticks "$pid")"
        if [ "${state%% *}" = 0 ] && awk -v a="$last" -v b="$now_state" 'BEGIN {
                split(a, x, " "); split(b, y, " "); exit !(x[2] == y[2] && y[3] - x[3] <= 1) }'; then
            [ -n "$quiet_since" ] || quiet_since=$(now)
            if awk -v q="$quiet_since" -v n="$(now)" 'BEGIN { exit !(n - q >= 0.1) }'; then break; fi
        else
            quiet_since=""
            last=$now_state
        fi
        sleep 0.05
    done
    awk -v s="$start" -v q="${quiet_since:-$(now)}" 'BEGIN { d = q - s - 0.05; if (d < 0) d = 0; printf "%.3f", d }'
}

start_daylogd() {
    rm -rf "$work/daylogd"
    rm -f "$counters"
    "$daylogd" -l "$work/daylogd" ${daylogd_allow:+-a "$daylogd_allow"}
    for _ in $(seq 1 100); do [ -s /var/run/daylogd/32730.pid ] && break; sleep 0.05; done
    receiver_pid=$(cat /var/run/daylogd/32730.pid)
    receiver_log=$work/daylogd/32730.log
    receiver_port=32730
    # The pid file comes before the socket: a report sent before the bind would be refused.
    for _ in $(seq 1 100); do [ -n "$(queued 32730)" ] && break; sleep 0.05; done
    sleep 0.3
}

stop_daylogd() { kill -TERM "$receiver_pid"; wait_gone "$receiver_pid"; }

start_rsyslog() {
    rm -rf "$work/rsyslog"
    mkdir -p "$work/rsyslog"
    cat > "$work/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$rsyslog_port" rcvbufSize="$receive_queue")
*.* action(type="omfile" file="$work/rsyslog/messages")
CONF
    rsyslogd -n -f "$work/rsyslog/rsyslog.conf" -i "$work/rsyslog/rsyslogd.pid" &
    receiver_pid=$!
    receiver_log=$work/rsyslog/messages
    receiver_port=$rsyslog_port
    for _ in $(seq 1 100); do [ -n "$(queued "$rsyslog_port")" ] && break; sleep 0.05; done
    sleep 0.3
}

stop_rsyslog() { kill -TERM "$receiver_pid"; wait "$receiver_pid" 2>/dev/null || true; }

# Runs the senders side by side; prints the longest sending time in seconds and the reports
# they sent (the count asked for, rounded down to a multiple of the senders).
flood() {
    local mode=$1 port=$2 reports=$3 rate=$4 per=$5
    local share=$((reports / senders)) i pids=""
    for i in $(seq 0 $((senders - 1))); do
        "$flood" "$mode" "$port" "$share" "$(awk -v r="$rate" -v s=$senders 'BEGIN { print r / s }')" "$per" $((i * share)) \
            > "$work/sender.$i" &
        pids="$pids $!"
    done
    wait $pids
    echo "$(cat "$work"/sender.* | sed 's/.*seconds=//' | sort -g | tail -1)" \
        "$(cat "$work"/sender.* | sed 's/.*reports=\([0-9]*\).*/\1/' | awk '{ t += $1 } END { print t }')"
}

# A counter of daylogd's last counters file (the drop reasons summed); empty without the file.
counter() {
    [ -f "$counters" ] || return 0
    awk -v n="$1" '$1 == n || index($1, n "{") == 1 { t += $2 } END { printf "%d", t }' "$counters"
}

# After a daylogd run of $1 reports, $2 per datagram, of which $3 reached its log: daylogd's own
# view, appended to $work/view. Every report sent is logged or dropped, in the kernel (a whole
# datagram) or by daylogd, and what was logged is what the log holds.
note_daylogd_view() {
    local sent=$1 per=$2 in_log=$3 logged kernel own verdict=agree
    [ -f "$counters" ] || return 0
    logged=$(counter daylogd_reports_logged_total)
    kernel=$(counter daylogd_kernel_dropped_datagrams_total)
    own=$(counter daylogd_frames_dropped_total)
    if [ "$logged" != "$in_log" ] || [ $((logged + kernel * per + own)) != "$sent" ]; then
        verdict="DISAGREE (sent $sent, logged + dropped $((logged + kernel * per + own)), in the log $in_log)"
    fi
    echo "    sent $sent reports: daylogd logged $logged, the kernel dropped $kernel datagrams," \
        "daylogd dropped $own frames: $verdict" >> "$work/view"
}

# One run: prints "sent delivered repeats send_seconds drain_seconds cpu_seconds".
run_once() {
    local receiver=$1 mode=$2 per=$3 reports=$4 rate=$5
    "start_$receiver"
    local before secs sent drained after counts
    before=$(cpu_ns "$receiver_pid")
    read -r secs sent <<< "$(flood "$mode" "$receiver_port" "$reports" "$rate" "$per")"
    drained=$(drain "$receiver_pid" "$receiver_port" "$receiver_log")
    after=$(cpu_ns "$receiver_pid")
    "stop_$receiver"
    [ -f "$receiver_log" ] || : > "$receiver_log"
    counts=$(count_reports "$receiver_log")
    [ "$receiver" != daylogd ] || note_daylogd_view "$sent" "$per" "$(awk '/ LEVEL 5: /' "$receiver_log" | wc -l)"
    echo "$sent ${counts% *} ${counts#* } $secs $drained $(awk -v t=$((after - before)) 'BEGIN { print t / 1e9 }')"
}

# Three runs of one point into $work/runs: one line per run as run_once prints it, plus the
# loss in percent and the processor microseconds per delivered report.
run_point() {
    : > "$work/runs"
    : > "$work/view"
    for _ in $(seq 1 $repetitions); do
        run_once "$@" | awk '{ printf "%s %.3f %.2f\n", $0, 100 * ($1 - $2) / $1, $2 ? 1e6 * $6 / $2 : 0 }' >> "$work/runs"
    done
}
column_of() { awk -v c="$1" '{ print $c }' "$work/runs"; }

idle_cpu() {
    "start_$1"
    local before after
    before=$(cpu_ticks "$receiver_pid")
    sleep 5
    after=$(cpu_ticks "$receiver_pid")
    "stop_$1"
    awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.1f", 100 * t / (5 * hz) }'
}

# Measures one receiver; leaves "<best reports/s> <flat reports/s> <idle %> <best ladder rate>"
# in $work/result.$2 and "<reports/s> <median us per report>" per rate in $work/cpu.$2.
report_receiver() {
    local label=$1 key=$2 receiver=$3 mode=$4 per=$5
    local best=0 best_cpu_rate=0
    : > "$work/cpu.$key"
    echo "== $label"
    printf "%10s %10s %11s  %-24s %-26s %s\n" dgrams/s reports/s offered/s "loss % med [min-max]" \
        "cpu us/report med [range]" "drain s"
    for wanted in $ladder; do
        local rate=$((wanted / per)) reports=$((wanted * seconds_per_run))
        run_point "$receiver" "$mode" "$per" "$reports" "$rate"
        local offered loss cpu drain loss_median
        offered=$(awk '{ print $1 / $4 }' "$work/runs" | median)
        loss=$(column_of 7 | summary "%.3f")
        loss_median=$(column_of 7 | median)
        cpu=$(column_of 8 | summary "%.2f")
        drain=$(column_of 5 | median)
        printf "%10s %10s %11.0f  %-24s %-26s %s\n" "$rate" "$wanted" "$offered" "$loss" "$cpu" "$drain"
        cat "$work/view"
        echo "$wanted $(column_of 8 | median)" >> "$work/cpu.$key"
        # A point counts at the rate really offered; the climb ends at the first point with
        # more loss, or once the senders fall short of the rate asked (they are saturated).
        if awk -v l="$loss_median" 'BEGIN { exit !(l <= 0.1) }'; then
            if awk -v a="$offered" -v b="$best" 'BEGIN { exit !(a > b) }'; then
                best=$(printf '%.0f' "$offered")
                best_cpu_rate=$wanted
            fi
            awk -v a="$offered" -v w="$wanted" 'BEGIN { exit !(a < 0.97 * w) }' && break
        else
            break
        fi
    done
    # Flat out: as many reports as the best rate would send in the run time (at least 500 000).
    local flat_reports=$((best * seconds_per_run))
    [ "$flat_reports" -ge 500000 ] || flat_reports=500000
    run_point "$receiver" "$mode" "$per" "$flat_reports" 0
    local flat flat_line idle
    flat=$(awk '{ print $2 / ($4 + $5) }' "$work/runs" | median)
    flat_line=$(awk '{ print $2 / ($4 + $5) }' "$work/runs" | summary "%.0f")
    cat "$work/view"
    idle=$(idle_cpu "$receiver")
    echo "highest offered rate with <= 0.1% loss: $best reports/s ($((best / per)) datagrams/s)"
    echo "flat out ($senders senders, $flat_reports reports): delivered $flat_line reports/s over sending + drain time;" \
        "loss $(column_of 7 | summary "%.1f") %"
    echo "idle processor over 5 s: $idle% of one core"
    echo
    echo "$best $flat $idle $best_cpu_rate" > "$work/result.$key"
}

# Datagrams the kernel dropped for the socket bound to port $1 (/proc/net/udp, last column).
kernel_drops() { awk -v p="$(printf ':%04X' "$1")" '$2 ~ p"$" { print $NF; exit }' /proc/net/udp; }

# With a full queue: the started daylogd is frozen while one sender fills its socket's queue with
# $1 reports, then let go until it has taken them all, $2 times. Prints "reports cpu_ns drops".
# With COST_AFTER_DROPS=1 a first fill, not measured, is more than the queue holds, so that the
# kernel has dropped (and from then on tells its count) before the measured ones.
drain_full_queues() {
    local reports=$1 cycles=$2 cpu=0 before after cycle earlier=0
    if [ "${COST_AFTER_DROPS:-0}" = 1 ]; then
        kill -STOP "$receiver_pid"
        "$flood" frames 32730 $((reports * 4)) 0 1 > /dev/null
        kill -CONT "$receiver_pid"
        for _ in $(seq 1 500); do [ "$(queued 32730)" = 0 ] && break; sleep 0.01; done
        earlier=$(kernel_drops 32730)
    fi
    for cycle in $(seq 1 "$cycles"); do
        kill -STOP "$receiver_pid"
        "$flood" frames 32730 "$reports" 0 1 $((cycle * reports)) > /dev/null
        before=$(cpu_ns "$receiver_pid")
        kill -CONT "$receiver_pid"
        for _ in $(seq 1 500); do [ "$(queued 32730)" = 0 ] && break; sleep 0.01; done
        sleep 0.05
        after=$(cpu_ns "$receiver_pid")
        cpu=$((cpu + after - before))
    done
    echo "$((reports * cycles)) $cpu $(($(kernel_drops 32730) - earlier))"
}

# The cost of one daylogd against another ($1: program and revision), in pairs of runs whose
# order alternates: processor per report while it drains a full queue (its sustained intake:
# reports per second of its processor time), and at a steady 50 000 reports/s, as the load
# benchmark offers them. Prints each pair's ratio and their medians.
compare_cost() {
    local before=${1%% *} revision=${1#* } after=$daylogd rate=50000 pairs=${COST_PAIRS:-6} pair which full fixed result
    local queue_reports=10000 cycles=10 fixed_reports=$((50000 * seconds_per_run))
    if [ -n "$allow" ]; then
        echo "daylogd cost: with -a $allow (after) against without -a (before), $(nproc) processors," \
            "load average $(cut -d' ' -f1-3 /proc/loadavg)"
    else
        echo "daylogd cost: this checkout (after) against $revision (before), $(nproc) processors," \
            "load average $(cut -d' ' -f1-3 /proc/loadavg)"
    fi
    echo "full queue: $cycles x $queue_reports reports drained per run; steady: $rate reports/s for" \
        "${seconds_per_run}s, $senders senders; 1 report/datagram; $pairs pairs of runs"
    printf "%4s %-7s %24s %28s\n" pair which "full queue: us/report" "steady: us/report (loss %)"
    : > "$work/pairs"
    for pair in $(seq 1 $pairs); do
        local order="before after"
        [ $((pair % 2)) = 0 ] && order="after before"
        for which in $order; do
            if [ "$which" = before ]; then
                daylogd=$before daylogd_allow=""
            else
                daylogd=$after daylogd_allow=$allow
            fi
            start_daylogd
            full=$(drain_full_queues "$queue_reports" "$cycles")
            stop_daylogd
            : > "$work/view"
            fixed=$(run_once daylogd frames 1 "$fixed_reports" "$rate")
            # "<us/report, full queue> <us/report, steady> <loss %, steady>"
            result=$(echo "$full $fixed" | awk '{
                printf "%.4f %.4f %.3f", $2 / 1000 / ($1 - $3), 1e6 * $9 / $5, 100 * ($4 - $5) / $4 }')
            echo "$result" > "$work/result.$which"
            [ "$(echo "$full" | cut -d' ' -f3)" = 0 ] || echo "    the kernel dropped in a full-queue run: $full"
            echo "$result" | awk -v p="$pair" -v w="$which" '{ printf "%4s %-7s %24s %28s\n", p, w, $1, $2 " (" $3 ")" }'
            [ "$which" = before ] || sed 's/^    /    after, steady: /' "$work/view"
        done
        echo "$(cut -d' ' -f1 "$work/result.before") $(cut -d' ' -f1 "$work/result.after")" \
            "$(cut -d' ' -f2 "$work/result.before") $(cut -d' ' -f2 "$work/result.after")" >> "$work/pairs"
    done
    daylogd=$after daylogd_allow=""
    awk '{ print $2 / $1 }' "$work/pairs" > "$work/full.ratio"
    awk '{ print $4 / $3 }' "$work/pairs" > "$work/fixed.ratio"
    echo "after / before, median [range] of the pairs:"
    echo "  processor per report with a full queue: $(summary "%.3f" < "$work/full.ratio")x" \
        "(so the sustained intake, reports per second of processor: $(awk '{ print 1 / $1 }' "$work/full.ratio" | summary "%.3f")x);" \
        "before $(awk '{ print $1 }' "$work/pairs" | summary "%.3f") us, after $(awk '{ print $2 }' "$work/pairs" | summary "%.3f") us"
    echo "  processor per report at $rate reports/s: $(summary "%.3f" < "$work/fixed.ratio")x;" \
        "before $(awk '{ print $3 }' "$work/pairs" | summary "%.2f") us, after $(awk '{ print $4 }' "$work/pairs" | summary "%.2f") us"
}

if [ -n "$baseline" ]; then
    compare_cost "$baseline"
    exit 0
fi

echo "daylogd load benchmark: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$repetitions runs of ${seconds_per_run}s per point, $senders senders"
echo
report_receiver "rsyslog imudp -> omfile, 1 message per datagram" rsyslog rsyslog syslog 1
report_receiver "daylogd, 1 report per datagram" daylogd1 daylogd frames 1
report_receiver "daylogd, 5 reports per datagram" daylogd5 daylogd frames 5

# Processor per report of receiver $1 at $2 reports/s (empty when not measured there).
cpu_at() { awk -v r="$2" '$1 == r { print $2 }' "$work/cpu.$1"; }

read -r r_best r_flat r_idle r_rate < "$work/result.rsyslog"
echo "== daylogd / rsyslog"
for key in daylogd1 daylogd5; do
    read -r d_best d_flat d_idle d_rate < "$work/result.$key"
    # Processor per report compared at the highest ladder rate both took without loss.
    common=$((d_rate < r_rate ? d_rate : r_rate))
    d_cpu=$(cpu_at "$key" "$common")
    r_cpu=$(cpu_at rsyslog "$common")
    awk -v k="$key" -v db="$d_best" -v rb="$r_best" -v df="$d_flat" -v rf="$r_flat" -v c="$common" \
        -v dc="${d_cpu:-0}" -v rc="${r_cpu:-0}" -v di="$d_idle" -v ri="$r_idle" 'BEGIN {
        r = (k == "daylogd1") ? "1 report/datagram" : "5 reports/datagram";
        printf "%s: lossless rate %d vs %d reports/s (%.2fx); flat out %.0f vs %.0f reports/s (%.2fx);\n", r, db, rb, rb ? db / rb : 0, df, rf, rf ? df / rf : 0
        printf "    processor per report at %d reports/s %.2f vs %.2f us (%.2fx); idle %s%% vs %s%% of one core\n", c, dc, rc, rc ? dc / rc : 0, di, ri }'
done
