#!/bin/bash
# The fleet tier end to end, with the shipped configuration: three sites, each a daylogd and an
# rsyslog forwarder (site-forwarder.conf) in network, mount and host-name namespaces of its
# own, and one central rsyslog receiver (central-receiver.conf) in another. Every site sends
# numbered reports all along while
#   - 30% of the packets on site-2's link are lost for a while,
#   - the central receiver is down (FLEET_OUTAGE_SECONDS, 60 by default),
#   - site-1's forwarder is restarted while the central receiver is down,
#   - site-3's log is rotated with the shipped logrotate file while the central one is down,
#   - the central store's files are rotated with the shipped central.logrotate afterwards,
#   - at the end site-2's daylogd is started again (it empties its log) and logs a few more.
# At the end the central store must hold every line of every site's log (rotated copies
# included), each byte for byte as daylogd wrote it: lost must be 0, but for rsyslog's known
# rare loss of a message on its way when the receiver stops (see known_rsyslog_loss), which is
# printed. Duplicates are counted and
# printed (RELP delivers at least once), and so is the time the tier took to catch up after
# the outage.
# Runs in its own network and mount namespaces (tests/netns/run.sh); the sites and the central
# receiver are network namespaces made inside them.
# Usage: daylogd_fleet_netns_test.sh DAYLOGD DAYLOG_SEND FLEET_DIR DAYLOGD_LOGROTATE
set -u
daylogd=$1 send=$2 fleet=$3 rotate_snippet=$4
outage=${FLEET_OUTAGE_SECONDS:-60}
loss_seconds=${FLEET_LOSS_SECONDS:-20}
sites="1 2 3"
lossy_site=2 restarted_site=1 rotated_site=3
pause=0.05          # between two reports of one site: about 15 a second each
# rsyslog 8.2302 with librelp 1.11, one RELP session per message, drops the message on its way
# when the central receiver stops, without an error (README: "Many sites, one central store").
# The lossy site falls behind while its link loses packets, so right after the loss it nearly
# always has a message on its way: seen in about one run in four, one report each time. The
# lossy site may lose that many; each is printed. Every other site must lose none.
known_rsyslog_loss=2
allowed_loss() { if [ "$1" = "$lossy_site" ]; then echo $known_rsyslog_loss; else echo 0; fi; }
max_reports=20000   # a bound on each sender, far above what the run sends

. "$(dirname "$0")/fleet.sh"
need_fleet_tools logrotate
work=/home/disk9/fleet
rm -rf "$work"
trap stop_all EXIT
make_fleet
start_central

# ---- the sites: daylogd, its forwarder, a sender of numbered reports --------------------
declare -A generator_pid sender_pid
# The numbered reports of site $1, one line each, until the file "stop" exists; then the
# count in the site's file "sent".
generate() {
    local n=$1 i=0
    while [ $i -lt $max_reports ] && [ ! -e "$work/stop" ]; do
        i=$((i + 1))
        echo "fleet site-$n report $i"
        sleep $pause
    done
    echo $i >"$work/site-$n/sent"
}
for n in $sites; do
    dir=$work/site-$n
    start_daylogd $n
    write_forwarder_conf $n
    start_forwarder $n
    sed "s|^/var/log/daylogd/32730.log {|$dir/log/32730.log {|" "$rotate_snippet" >"$dir/logrotate.conf"
    grep -q "^$dir/log/32730.log {" "$dir/logrotate.conf" || fail "daylogd.logrotate names no /var/log/daylogd/32730.log"
    mkfifo "$dir/reports"
    generate $n >"$dir/reports" &
    generator_pid[$n]=$!
    nsenter -t "${daylogd_pid[$n]}" -n "$send" -p 3 <"$dir/reports" &
    sender_pid[$n]=$!
    pids="$pids ${generator_pid[$n]} ${sender_pid[$n]}"
done
started=$(now)

every_site_arrived() {
    local n
    for n in $sites; do [ -n "$(numbers_in $n "$(store $n)" | head -1)" ] || return 1; done
}
# Lines reach daylogd's log within about 10 s and the store soon after.
wait_for 40 every_site_arrived || fail "reports of some site never reached the central store"
echo "every site's reports reach the central store ($(seconds_since "$started") s after the start)"

# ---- 30% loss on site-2's link ----------------------------------------------------------
# netem where the kernel has it (both ends of the link); otherwise netfilter's random drop of
# what arrives at either end (dropped on arrival, as a lossy link does: a drop on the way out
# would fail the sender's own calls instead).
loss_method=""
in_site() { nsenter -t "${daylogd_pid[$lossy_site]}" -n "$@"; }
in_central() { ip netns exec central "$@"; }
if in_site tc qdisc add dev eth0 root netem loss 30% 2>/dev/null &&
    in_central tc qdisc add dev to-site-$lossy_site root netem loss 30% 2>/dev/null; then
    loss_method="tc netem loss 30% on both ends"
else
    in_site tc qdisc del dev eth0 root 2>/dev/null
    for iptables in iptables iptables-legacy; do
        if in_site $iptables -A INPUT -i eth0 -m statistic --mode random --probability 0.3 -j DROP 2>/dev/null; then
            in_central $iptables -A INPUT -i to-site-$lossy_site -m statistic --mode random --probability 0.3 -j DROP ||
                fail "$iptables works in site-$lossy_site but not in the central receiver's namespace"
            loss_method="no netem in this kernel: $iptables -m statistic --probability 0.3 -j DROP on arrival at both ends"
            break
        fi
    done
fi
[ -n "$loss_method" ] || fail "no way to lose packets here: neither tc netem nor iptables' statistic match works"
echo "30% loss on site-$lossy_site's link for ${loss_seconds} s ($loss_method)"
sleep "$loss_seconds"
case $loss_method in
tc*)
    in_site tc qdisc del dev eth0 root
    in_central tc qdisc del dev to-site-$lossy_site root
    ;;
*)
    dropped_rule() { "$@" $iptables -L INPUT -v -n -x | awk '$3 == "DROP" { t += $1 } END { print t + 0 }'; }
    dropped=$(($(dropped_rule in_site) + $(dropped_rule in_central)))
    in_site $iptables -F INPUT
    in_central $iptables -F INPUT
    echo "  packets dropped on the link: $dropped"
    [ "$dropped" -gt 0 ] || fail "the loss rules dropped no packet"
    ;;
esac

# ---- the central receiver down ------------------------------------------------------------
stop "$central_pid" "the central receiver"
down_at=$(now)
echo "central receiver down for ${outage} s"
sleep "$(awk -v o="$outage" 'BEGIN { print o / 3 }')"

# A forwarder restarted meanwhile, once its log holds reports the store has not got (daylogd
# writes its lines out within about 10 s) and it has had a moment to read them: what it had not
# delivered waits in its disk queue.
undelivered() {
    [ -n "$(numbers_in $restarted_site <(log_chain $restarted_site) | sort -u |
        comm -23 - <(numbers_in $restarted_site "$(store $restarted_site)" | sort -u) | head -1)" ]
}
wait_for 25 undelivered || fail "site-$restarted_site's log got no new report while the receiver was down"
sleep 2
stop "${forwarder_pid[$restarted_site]}" "site-$restarted_site's forwarder"
queue_files=$(ls "$work/site-$restarted_site/spool" | grep -c '^daylogd_forward\.')
echo "  site-$restarted_site's forwarder restarted; it left $queue_files queue files on disk"
[ "$queue_files" -gt 0 ] || fail "site-$restarted_site's forwarder saved no queue at shutdown"
start_forwarder $restarted_site

# A rotation meanwhile, with the shipped file: rename, new file, SIGHUP through the pid file
# (in site-3's own /run/daylogd).
sleep "$(awk -v o="$outage" 'BEGIN { print o / 3 }')"
nsenter -t "${daylogd_pid[$rotated_site]}" -m \
    logrotate -f -s "$work/site-$rotated_site/logrotate.state" "$work/site-$rotated_site/logrotate.conf" ||
    fail "logrotate failed on site-$rotated_site"
[ -f "$work/site-$rotated_site/log/32730.log.1" ] || fail "logrotate made no 32730.log.1 on site-$rotated_site"
echo "  site-$rotated_site's log rotated"

remaining=$(awk -v o="$outage" -v s="$(seconds_since "$down_at")" 'BEGIN { r = o - s; print (r > 0 ? r : 0) }')
sleep "$remaining"
start_central
up_at=$(now)
echo "central receiver up again after $(seconds_since "$down_at") s"

# ---- catching up ------------------------------------------------------------------------
# Caught up: the store holds every report that the sites' logs held when the receiver came back.
declare -A held
for n in $sites; do held[$n]=$(numbers_in $n <(log_chain $n) | sort -n | tail -1); done
caught_up() {
    local n
    for n in $sites; do
        [ "$(numbers_in $n "$(store $n)" | sort -un | awk -v h="${held[$n]}" '$1 <= h' | wc -l)" -ge \
            $((held[$n] - $(allowed_loss $n))) ] || return 1
    done
}
wait_for 180 caught_up || {
    for n in $sites; do
        echo "site-$n: the log held reports up to ${held[$n]} on the receiver's return; the store has" \
            "$(numbers_in $n "$(store $n)" | sort -un | awk -v h="${held[$n]}" '$1 <= h' | wc -l) of them" >&2
    done
    fail "the store did not catch up within 180 s of the receiver's return"
}
catch_up=$(seconds_since "$up_at")
echo "caught up ${catch_up} s after the receiver's return (reports up to $(for n in $sites; do printf 'site-%s #%s ' $n "${held[$n]}"; done))"

# ---- the central store's files rotated with the shipped file ----------------------------
# Its postrotate signals the rsyslog service through systemd; here the receiver is signalled
# by its pid file instead. rsyslog closes its files on SIGHUP and makes each anew with the
# next line of its site.
rotation=$work/central/logrotate.conf
sed -e "s|^/var/log/daylogd-sites/\*.log {|$work/central/store/*.log {|" \
    -e "s|/usr/lib/rsyslog/rsyslog-rotate|kill -HUP \"\$(cat $work/central/rsyslogd.pid)\"|" \
    "$fleet/central.logrotate" >"$rotation"
grep -q "^$work/central/store/\*.log {" "$rotation" && grep -q 'kill -HUP' "$rotation" ||
    fail "central.logrotate names no /var/log/daylogd-sites/*.log or no rsyslog-rotate"
logrotate -f -s "$work/central/logrotate.state" "$rotation" || fail "logrotate failed on the central store"
for n in $sites; do
    [ -f "$(store $n).1" ] || fail "logrotate made no $(store $n).1"
done
echo "the central store's files rotated"

# ---- the end: senders stop, daylogd writes out what it holds, the store gets all ---------
sleep 3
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
    for n in $sites; do
        [ "$(log_chain $n | sort -u | comm -23 - <(store_chain $n | sort -u) | wc -l)" -le "$(allowed_loss $n)" ] ||
            return 1
    done
}
wait_for 90 all_in_store

# ---- a daylogd started again: it empties its log, and the forwarder reads it from the top -
# (The run before stays in the test's copy, beside the log, for the count.)
restarted=$lossy_site
cp "$work/site-$restarted/log/32730.log" "$work/site-$restarted/log/32730.log.first-run"
start_daylogd $restarted
first=$(($(cat "$work/site-$restarted/sent") + 1))
seq $first $((first + 9)) | sed "s/^/fleet site-$restarted report /" |
    nsenter -t "${daylogd_pid[$restarted]}" -n "$send" -p 3 || fail "daylog-send failed on site-$restarted"
echo $((first + 9)) >"$work/site-$restarted/sent"
stop "${daylogd_pid[$restarted]}" "site-$restarted's daylogd"
echo "site-$restarted's daylogd started again and sent 10 more reports"
wait_for 90 all_in_store
for n in $sites; do stop "${forwarder_pid[$n]}" "site-$n's forwarder"; done
stop "$central_pid" "the central receiver"

# ---- the count ---------------------------------------------------------------------------
status=0 tolerated=0
printf '%-7s %8s %8s %8s %6s %11s\n' site sent logged stored lost duplicated
for n in $sites; do
    sent=$(cat "$work/site-$n/sent")
    log_chain $n >"$work/site-$n/chain"
    # Lines after the rotation went to a new file of the site.
    [ -s "$(store $n)" ] || { echo "FAILED: no new $(store $n) after the rotation" >&2; status=1; }
    store_chain $n >"$work/central/site-$n.all"
    # daylogd itself: each report once, in the log files of the site.
    logged=$(numbers_in $n "$work/site-$n/chain" | sort -un | wc -l)
    [ "$(numbers_in $n "$work/site-$n/chain" | wc -l)" = "$sent" ] && [ "$logged" = "$sent" ] ||
        { echo "FAILED: site-$n's log does not hold reports 1 to $sent once each" >&2; status=1; }
    # The store: every line of the site's log, byte for byte, and nothing else.
    lost=$(sort -u "$work/site-$n/chain" | comm -23 - <(sort -u "$work/central/site-$n.all") | wc -l)
    foreign=$(sort -u "$work/central/site-$n.all" | comm -13 <(sort -u "$work/site-$n/chain") - | wc -l)
    duplicated=$(($(wc -l <"$work/central/site-$n.all") - $(sort -u "$work/central/site-$n.all" | wc -l)))
    printf '%-7s %8s %8s %8s %6s %11s\n' site-$n "$sent" "$logged" "$(numbers_in $n "$work/central/site-$n.all" | sort -un | wc -l)" \
        "$lost" "$duplicated"
    if [ "$lost" -gt "$(allowed_loss $n)" ]; then
        echo "FAILED: $lost lines of site-$n's log are not in the store, such as:" >&2
        sort -u "$work/site-$n/chain" | comm -23 - <(sort -u "$work/central/site-$n.all") | head -5 >&2
        status=1
    elif [ "$lost" -gt 0 ]; then
        tolerated=$((tolerated + lost))
        echo "LOST on its way when the receiver stopped, by rsyslog's per-message RELP session (the known limit):" >&2
        sort -u "$work/site-$n/chain" | comm -23 - <(sort -u "$work/central/site-$n.all") >&2
    fi
    [ "$foreign" = 0 ] || {
        echo "FAILED: the store of site-$n holds $foreign lines that are not in its log, such as:" >&2
        sort -u "$work/central/site-$n.all" | comm -13 <(sort -u "$work/site-$n/chain") - | head -5 >&2
        status=1
    }
    grep -q "Server Name = site-$n\$" "$work/central/site-$n.all" ||
        { echo "FAILED: site-$n's store lacks its daylogd's \"Server Name = site-$n\"" >&2; status=1; }
done
echo "outage ${outage} s, catch-up ${catch_up} s after the receiver's return; loss on site-$lossy_site: $loss_method"
[ $status = 0 ] || fail "the central store does not hold every site's log"
if [ $tolerated = 0 ]; then
    echo "every report of every site is in the central store"
else
    echo "every report of every site is in the central store but $tolerated lost on the way when the receiver stopped (rsyslog's known limit)"
fi
