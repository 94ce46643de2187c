#!/bin/sh
# The main job: builds the three programs (in build/run, without the tests), runs netbench's
# codec self-test, starts daylogd with its log in ./run/log, sends a few sample reports with
# daylog-send and shows their log lines. daylogd keeps running afterwards.
# Needs root: daylogd keeps its pid file in /var/run/daylogd/.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNET_BUILD_TESTS=OFF >/dev/null
cmake --build build/run --parallel "$(nproc)" --target netbench daylogd daylog-send

echo "== netbench (codec self-test)"
./build/run/netbench

echo "== daylogd"
if [ "$(id -u)" != 0 ]; then
    echo "daylogd needs root (its pid file lives in /var/run/daylogd/): run this script as root." >&2
    exit 1
fi
DAYLOGD=./build/run/daylogd
SEND=./build/run/tools/daylog-send
LOGDIR="$PWD/run/log"
LOG="$LOGDIR/32730.log"
PIDFILE=/var/run/daylogd/32730.pid
mkdir -p run

if [ -s "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; then
    echo "daylogd is already running (pid $(cat "$PIDFILE")); sending the samples to it."
else
    # Returns once the daemon is ready (0) or has failed (1, with its reason on standard error).
    if ! "$DAYLOGD" -l "$LOGDIR"; then
        echo "daylogd did not start (its reason is above)" >&2
        exit 1
    fi
    echo "daylogd started: pid $(cat "$PIDFILE"), log $LOG"
fi

tag="sample $(date -u +%H:%M:%S)"
"$SEND" -p 3 "$tag: daylogd is up"
printf '%s: first line from standard input\n%s: second line\n' "$tag" "$tag" | "$SEND" -p 5
"$SEND" -p 255 "$(printf '%s: a control character (tab:\t) is written escaped' "$tag")"

echo "waiting for the log lines (daylogd writes its log out at least every 10 seconds)..."
tries=0
until grep -q "$tag: a control" "$LOG" 2>/dev/null || [ $tries -ge 150 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
if grep -q "$tag: a control" "$LOG" 2>/dev/null; then
    grep -F "$tag" "$LOG"
else
    echo "the sample lines have not reached $LOG yet (is the daemon above the one using that log?)"
fi

cat <<HELP

daylogd keeps running in the background (pid $(cat "$PIDFILE" 2>/dev/null)), after this script.
  its log:    $LOG
  send more:  $SEND -p LEVEL some text      (or one report per line on standard input)
              $SEND -h                      shows all options
  stop it:    kill \$(cat $PIDFILE)
HELP
