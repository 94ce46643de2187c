#!/bin/bash
# Every report of every site in the central store exactly once, through the faults that break
# shippers: three sites (daylogd and daylog-ship each, their own host name and namespaces) and
# a real PostgreSQL 15 store, set up with the shipped files; every site sends numbered reports
# all along while
#   - 30% of the packets on site-2's link are lost for a while,
#   - site-1's carrier is killed (SIGKILL) in the middle of a transaction (its rows written,
#     its position held by a lock of the test), and started again,
#   - the store is down (SHIP_OUTAGE_SECONDS, 60 by default); meanwhile site-1's carrier is
#     killed again, site-2's daylogd is restarted through the unit's pre-start step, and
#     site-3's log is rotated twice by the shipped logrotate file (compressing),
#   - PostgreSQL is killed (SIGKILL, every process) in the middle of site-3's transaction.
# At the end each site's reports are in the store once each (lost 0 and doubled 0), every site's
# log (rotated and moved-aside pieces included) comes back from the store byte for byte by
# README's query, and the test prints how long the tier took to catch up after the outage.
# Usage: daylog_ship_exactly_once_netns_test.sh DAYLOGD DAYLOG_SEND DAYLOG_SHIP PACKAGING_DIR
set -u
daylogd=$1 send=$2 ship=$3 packaging=$4
fleet=$packaging/fleet
outage=${SHIP_OUTAGE_SECONDS:-60}
sites="1 2 3"
pause=0.02          # between two reports of one site: about 40 a second each
max_reports=100000  # a bound on each generator, far above what a run sends

. "$(dirname "$0")/ship_fleet.sh"
need_store_tools logrotate perl zcat
work=/home/disk9/ship
rm -rf "$work"
mkdir -p "$work"
trap stop_all EXIT
started=$(now)
make_net
make_certificates
make_store
echo "store ready ($(seconds_since "$started") s)"

# ---- the sites: daylogd, its carrier, a generator of numbered reports --------------------
declare -A generator_pid sender_pid
# The numbered reports of site $1, one line each, until the file "stop" exists; the count
# sent so far in the site's file "sent" at a pause ("pause-N" exists) and at the end.
generate() {
    local n=$1 i=0 dir=$work/site-$1
    while [ $i -lt $max_reports ] && [ ! -e "$work/stop" ]; do
        if [ -e "$work/pause-$n" ]; then
            echo $i >"$dir/sent"
            while [ -e "$work/pause-$n" ]; do sleep 0.05; done
        fi
        i=$((i + 1))
        echo "fleet site-$n report $i"
        sleep $pause
    done
    echo $i >"$dir/sent"
}
for n in $sites; do
    make_site $n
    start_daylogd $n
    start_ship $n
    dir=$work/site-$n
    sed "s|^/var/log/daylogd/32730.log {|$dir/log/32730.log {|; s|/run/daylogd/32730.pid|$dir/run/32730.pid|g" \
        "$packaging/daylogd.logrotate" >"$dir/logrotate.conf"
    grep -q "^$dir/log/32730.log {" "$dir/logrotate.conf" || fail "daylogd.logrotate names no /var/log/daylogd/32730.log"
    mkfifo "$dir/reports"
    generate $n >"$dir/reports" &
    generator_pid[$n]=$!
    nsenter -t "${holder_pid[$n]}" -n -m -u "$send" -p 3 <"$dir/reports" &
    sender_pid[$n]=$!
    pids="$pids ${generator_pid[$n]} ${sender_pid[$n]}"
done
numbers_in() { sed -n "s/.* LEVEL 3: (fleet site-$1 report \([0-9]*\))\$/\1/p"; }
stored_reports() { sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-$1' AND level = 3"; }
every_site_arrived() {
    local n
    for n in $sites; do [ "$(stored_reports $n)" -gt 0 ] || return 1; done
}
# Lines reach daylogd's log within about 10 s, the store soon after.
wait_for 60 every_site_arrived || fail "reports of some site never reached the store"
echo "every site's reports reach the store ($(seconds_since "$started") s after the start)"

# ---- 30% loss on site-2's link, until 200 more of its reports are committed ------------
lossy=2
# netem where the kernel has it (both ends of the link); otherwise netfilter's random drop of
# what arrives at either end (dropped on arrival, as a lossy link does).
in_store() { ip netns exec store "$@"; }
loss_method=""
if in_site $lossy tc qdisc add dev eth0 root netem loss 30% 2>/dev/null &&
    in_store tc qdisc add dev to-site-$lossy root netem loss 30% 2>/dev/null; then
    loss_method="tc netem loss 30% on both ends"
else
    in_site $lossy tc qdisc del dev eth0 root 2>/dev/null
    for iptables in iptables iptables-legacy iptables-nft; do
        command -v $iptables >/dev/null 2>&1 || continue
        if in_site $lossy $iptables -A INPUT -i eth0 -m statistic --mode random --probability 0.3 -j DROP 2>/dev/null; then
            in_store $iptables -A INPUT -i to-site-$lossy -m statistic --mode random --probability 0.3 -j DROP ||
                fail "$iptables works in site-$lossy but not in the store's namespace"
            loss_method="no netem in this kernel: $iptables -m statistic --probability 0.3 -j DROP on arrival at both ends"
            break
        fi
    done
fi
[ -n "$loss_method" ] || fail "no way to lose packets here: neither tc netem nor iptables' statistic match works"
before=$(stored_reports $lossy)
loss_start=$(now)
grown() { [ "$(stored_reports $lossy)" -ge $((before + 200)) ]; }
wait_for 120 grown || fail "site-$lossy carried fewer than 200 reports in 120 s over the lossy link"
case $loss_method in
tc*)
    in_site $lossy tc qdisc del dev eth0 root
    in_store tc qdisc del dev to-site-$lossy root
    ;;
*)
    dropped_rule() { "$@" $iptables -L INPUT -v -n -x | awk '$3 == "DROP" { t += $1 } END { print t + 0 }'; }
    dropped=$(($(dropped_rule in_site $lossy) + $(dropped_rule in_store)))
    in_site $lossy $iptables -F INPUT
    in_store $iptables -F INPUT
    [ "$dropped" -gt 0 ] || fail "the loss rules dropped no packet"
    loss_method="$loss_method, $dropped packets dropped"
    ;;
esac
echo "site-$lossy carried $(($(stored_reports $lossy) - before)) reports in $(seconds_since "$loss_start") s over a link losing 30% of its packets ($loss_method)"

# ---- site-1's carrier killed in the middle of a transaction -------------------------------
# The test holds site-1's positions locked: its carrier's next transaction writes its rows and
# then waits to move the position. SIGKILL then; the store must drop those rows.
hold_positions() {  # hold_positions SITE FIFO: a session that locks them until "COMMIT" comes
    mkfifo "$2"
    sql <"$2" >/dev/null 2>&1 &
    holder=$!
    exec 7>"$2"
    echo "BEGIN; SELECT 1 FROM daylog_positions WHERE site = 'site-$1' FOR UPDATE;" >&7
}
release_positions() { echo "COMMIT;" >&7 2>/dev/null; exec 7>&-; wait "$holder" 2>/dev/null; }
hold_positions 1 "$work/lock-1"
wait_for 60 ship_waits_for_lock 1 || fail "site-1's carrier never waited inside its transaction"
kill_ship 1
release_positions
start_ship 1
echo "site-1's carrier killed while its transaction waited to move its position, and started again"

# ---- the store down -----------------------------------------------------------------------
stop_store
down_at=$(now)
echo "store down for ${outage} s"

# site-1's carrier killed again, while it waits for the store.
kill_ship 1
start_ship 1
echo "  site-1's carrier killed (SIGKILL) and started again"

# site-2's daylogd restarted as its unit restarts it. Its reports pause meanwhile (a report
# sent while no daylogd listens is gone before any carrier could see it), until its log holds
# the last one sent.
# (The count of the last pause goes first: the generator writes the new one once it pauses.)
rm -f "$work/site-2/sent"
touch "$work/pause-2"
paused() { [ -s "$work/site-2/sent" ] && [ "$(cat "$work/site-2/sent")" -gt 0 ]; }
wait_for 10 paused || fail "site-2's generator did not pause"
last_logged() { [ "$(log_chain 2 | numbers_in 2 | tail -1)" = "$(cat "$work/site-2/sent")" ]; }
wait_for 30 last_logged || fail "site-2's log does not get its last report"
stop "${daylogd_pid[2]}" "site-2's daylogd"
start_daylogd 2
[ -s "$work/site-2/log/32730.log.1" ] || fail "the pre-start step kept no 32730.log.1 of site-2"
rm -f "$work/pause-2"
echo "  site-2's daylogd restarted; its log before the restart is 32730.log.1"

# site-3's log rotated twice with the shipped file (the second compresses the first piece),
# each time once the log holds lines (notifempty).
log_has_lines() { [ -s "$work/site-3/log/32730.log" ]; }
rotate_3() {
    wait_for 30 log_has_lines || fail "site-3's log gets no line"
    in_site 3 logrotate -f -s "$work/site-3/logrotate.state" "$work/site-3/logrotate.conf" ||
        fail "logrotate failed on site-3"
}
rotate_3
rotate_3
[ -f "$work/site-3/log/32730.log.2.gz" ] && [ -f "$work/site-3/log/32730.log.1" ] ||
    fail "two rotations made no 32730.log.2.gz and 32730.log.1 on site-3: $(ls "$work/site-3/log")"
echo "  site-3's log rotated twice: $(ls "$work/site-3/log" | tr '\n' ' ')"

remaining=$(awk -v o="$outage" -v s="$(seconds_since "$down_at")" 'BEGIN { r = o - s; print (r > 0 ? r : 0) }')
sleep "$remaining"   # the outage's length is the scenario, not a wait for something
start_store
up_at=$(now)
echo "store up again after $(seconds_since "$down_at") s"

# ---- catching up: every line the sites' logs held when the store came back -------------
declare -A held
for n in $sites; do held[$n]=$(log_chain $n | wc -l); done
caught_up() {
    local n
    for n in $sites; do [ "$(store_rows $n)" -ge "${held[$n]}" ] || return 1; done
}
wait_for 180 caught_up || fail "the store did not catch up within 180 s: $(for n in $sites; do
    printf 'site-%s %s of %s lines; ' $n "$(store_rows $n)" "${held[$n]}"; done)"
catch_up=$(seconds_since "$up_at")
echo "caught up ${catch_up} s after the store's return ($(for n in $sites; do printf 'site-%s %s lines; ' $n "${held[$n]}"; done))"

# ---- PostgreSQL killed in the middle of site-3's transaction ------------------------------
hold_positions 3 "$work/lock-3"
wait_for 60 ship_waits_for_lock 3 || fail "site-3's carrier never waited inside its transaction"
kill_store
exec 7>&-
wait "$holder" 2>/dev/null
start_store
echo "PostgreSQL killed (SIGKILL) during site-3's transaction, and started again (crash recovery)"

# ---- the end: the generators stop, daylogd writes out what it holds, the store gets all --
touch "$work/stop"
for n in $sites; do
    wait_for 20 gone "${generator_pid[$n]}" || fail "site-$n's report generator did not end"
    wait_for 20 gone "${sender_pid[$n]}" || fail "site-$n's daylog-send did not end"
    forget "${generator_pid[$n]}"
    forget "${sender_pid[$n]}"
    stop "${daylogd_pid[$n]}" "site-$n's daylogd"
done
all_in_store() {
    local n
    for n in $sites; do [ "$(store_rows $n)" -ge "$(log_chain $n | wc -l)" ] || return 1; done
}
wait_for 120 all_in_store || fail "the store did not get every line within 120 s of the end"
for n in $sites; do stop "${ship_pid[$n]}" "site-$n's carrier"; done

# ---- the count -----------------------------------------------------------------------------
status=0
printf '%-7s %8s %8s %8s %6s %8s\n' site sent logged stored lost doubled
for n in $sites; do
    dir=$work/site-$n
    sent=$(cat "$dir/sent")
    log_chain $n >"$dir/chain"
    store_log $n >"$dir/from-store"
    sql_value "SELECT substring(encode(line, 'escape') from 'report ([0-9]+)\)\$')
               FROM daylog_lines WHERE site = 'site-$n' AND level = 3 AND line LIKE '%fleet site-$n report %'" | sort -n >"$dir/stored-numbers"
    logged=$(numbers_in $n <"$dir/chain" | sort -un | wc -l)
    lost=$(comm -23 <(seq 1 "$sent" | sort -u) <(sort -u "$dir/stored-numbers") | wc -l)
    doubled=$(($(wc -l <"$dir/stored-numbers") - $(sort -u "$dir/stored-numbers" | wc -l)))
    printf '%-7s %8s %8s %8s %6s %8s\n' site-$n "$sent" "$logged" "$(sort -u "$dir/stored-numbers" | wc -l)" "$lost" "$doubled"
    [ "$logged" = "$sent" ] || { echo "FAILED: site-$n's log does not hold reports 1 to $sent" >&2; status=1; }
    [ "$lost" = 0 ] || { echo "FAILED: $lost reports of site-$n are not in the store" >&2; status=1; }
    [ "$doubled" = 0 ] || { echo "FAILED: $doubled reports of site-$n are in the store twice" >&2; status=1; }
    # Byte for byte: the site's whole log, every piece, as README's query writes it out.
    if ! cmp -s "$dir/chain" "$dir/from-store"; then
        echo "FAILED: site-$n's log and the store's copy differ:" >&2
        diff "$dir/chain" "$dir/from-store" | head -10 >&2
        status=1
    fi
    grep -q "Server Name = site-$n\$" "$dir/from-store" ||
        { echo "FAILED: site-$n's lines in the store lack its daylogd's \"Server Name = site-$n\"" >&2; status=1; }
done
echo "outage ${outage} s; catch-up ${catch_up} s after the store's return"
[ $status = 0 ] || fail "the store does not hold every site's log exactly once"
echo "every report of every site is in the store exactly once; every site's log comes back byte for byte"
