#!/bin/sh
# A real consumer of daylogd's log: rsyslog follows the log with its file input (the input of
# the shipped forwarding snippet) and writes each line it reads to a file, while reports
# arrive and logrotate rotates the log with the shipped snippet (rename, then SIGHUP through
# the pid file; the file input reads the renamed file to its end and follows the new one).
# Every report must come out of rsyslog exactly once, each line whole: nothing split, merged
# or lost.
# Runs in its own network and mount namespaces (tests/netns/run.sh): port 32730 and
# /var/run/daylogd are the test's own.
# Usage: daylogd_rsyslog_netns_test.sh DAYLOGD DAYLOG_SEND LOGROTATE_SNIPPET RSYSLOG_SNIPPET
set -u
daylogd=$1 send=$2 rotate_snippet=$3 rsyslog_snippet=$4

for tool in rsyslogd logrotate; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (scripts/install-deps.sh --test installs it)" >&2
        exit 77
    fi
done

work=/home/disk9/rsyslog-test
log_dir=$work/log
log=$log_dir/32730.log
forwarded=$work/forwarded.log
pid_file=/var/run/daylogd/32730.pid
reports=160          # sent at about 8 a second, so the run lasts about 20 seconds
rotations=3
mkdir -p "$work/spool"

daylogd_pid="" rsyslogd_pid="" sender_pid=""
stop_all() {
    for pid in $sender_pid $rsyslogd_pid $daylogd_pid; do kill "$pid" 2>/dev/null; done
}
trap stop_all EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
. "$(dirname "$0")/../support/wait_for.sh"
report_lines() { grep -c ' LEVEL 3: (rsyslog check [0-9]*)$' "$1" 2>/dev/null; }
all_forwarded() { [ "$(report_lines "$forwarded")" -ge $reports ]; }
pid_written() { [ -s "$pid_file" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# The daemon, then rsyslog with the snippet's input (its path made the test's own) and a
# ruleset that writes each message's text, as read, to a file.
"$daylogd" -l "$log_dir" || fail "daylogd did not start"
wait_for 10 pid_written || fail "daylogd wrote no pid file"
daylogd_pid=$(cat "$pid_file")

{
    echo "global(workDirectory=\"$work/spool\")"
    sed -n '/^module(load="imfile")/p' "$rsyslog_snippet" | sed 's/"imfile"/"imfile" mode="inotify"/'
    sed -n '/^input(type="imfile"/,/)$/p' "$rsyslog_snippet" |
        sed "s|File=\"/var/log/daylogd/32730.log\"|File=\"$log\"|; s|Ruleset=\"daylogd[a-z_]*\"|Ruleset=\"copy\"|"
    echo 'template(name="text_only" type="string" string="%msg%\n")'
    echo "ruleset(name=\"copy\") { action(type=\"omfile\" file=\"$forwarded\" template=\"text_only\") }"
} >"$work/rsyslog.conf"
grep -q "File=\"$log\"" "$work/rsyslog.conf" && grep -q reopenOnTruncate "$work/rsyslog.conf" ||
    fail "the rsyslog snippet's imfile input was not found in $rsyslog_snippet"
rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" 2>"$work/rsyslogd.err" &
rsyslogd_pid=$!

sed "s|^/var/log/daylogd/32730.log {|$log {|" "$rotate_snippet" >"$work/logrotate.conf"
grep -q "^$log {" "$work/logrotate.conf" || fail "the logrotate snippet names no /var/log/daylogd/32730.log"

# Reports arrive at a steady pace, one per line of daylog-send's standard input ...
(
    i=1
    while [ $i -le $reports ]; do
        echo "rsyslog check $i"
        i=$((i + 1))
        sleep 0.125
    done
) | "$send" -p 3 &
sender_pid=$!

# ... while the log is rotated, as cron's logrotate would do it: each time once the daemon has
# written reports to the file since the last rotation (an empty log is not rotated), whether
# rsyslog has read them yet or not.
has_reports() { [ -n "$(last_report "$log")" ]; }
last_report() { sed -n 's/.* LEVEL 3: (rsyslog check \([0-9]*\))$/\1/p' "$1" 2>/dev/null | tail -1; }
r=1
while [ $r -le $rotations ]; do
    sleep 3
    wait_for 25 has_reports || fail "no new reports in the log for 25 seconds"
    logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" ||
        fail "logrotate failed (rotation $r)"
    r=$((r + 1))
done
wait_for 30 gone "$sender_pid" || fail "daylog-send did not end"
sender_pid=""

# SIGTERM writes out what the daemon still holds; then rsyslog must catch up.
kill "$daylogd_pid"
wait_for 30 gone "$daylogd_pid" || fail "daylogd did not end after SIGTERM"
daylogd_pid=""
wait_for 30 all_forwarded
kill "$rsyslogd_pid"
wait_for 10 gone "$rsyslogd_pid"
rsyslogd_pid=""

# The log itself, rotated copies and the current file together, holds each report once ...
ls "$log_dir" >"$work/files"
[ "$(grep -c '^32730\.log\.' "$work/files")" = $rotations ] ||
    fail "logrotate did not make $rotations copies: $(cat "$work/files")"
for file in "$log_dir"/32730.log*; do
    case $file in *.gz) zcat "$file" ;; *) cat "$file" ;; esac
done >"$work/log-chain"
# ... and so does what rsyslog read, every line whole.
status=0
for copy in log-chain forwarded.log; do
    file=$work/$copy
    # A line is a time stamp and a text; a split leaves a piece without a stamp, a merge or a
    # hole (NUL bytes) leaves a second stamp or a byte outside the printable range.
    bad=$(LC_ALL=C grep -nvE '^<[0-9]{4}/[0-9]{1,2}/[0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}> [^<]*$' "$file" | head -5)
    [ -z "$bad" ] || { echo "FAILED: $copy holds broken lines: $bad" >&2; status=1; }
    LC_ALL=C tr -d '\n -~' <"$file" | cmp -s - /dev/null ||
        { echo "FAILED: $copy holds bytes that are no text" >&2; status=1; }
    sed -n 's/.* LEVEL 3: (rsyslog check \([0-9]*\))$/\1/p' "$file" | sort -n >"$work/$copy.numbers"
    seq 1 $reports | cmp -s - "$work/$copy.numbers" || {
        echo "FAILED: $copy does not hold each of the $reports reports exactly once:" >&2
        seq 1 $reports | diff - "$work/$copy.numbers" | grep '^[<>]' | head -10 >&2
        status=1
    }
done
if [ $status != 0 ]; then
    echo "--- rsyslogd's standard error:" >&2
    cat "$work/rsyslogd.err" >&2
    exit 1
fi
echo "$reports reports through $rotations rotations: each once in the log files and once out of rsyslog"
