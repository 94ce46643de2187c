# The fleet tier in namespaces, shared by its test and its benchmark (sourced by bash): a
# network namespace "central" with the shipped central receiver, and network namespaces
# site-N, each with a daylogd (its own host name site-N and its own /run/daylogd) and the
# shipped forwarder, linked to the central one by a veth pair (site 10.78.N.2, central
# 10.78.N.1). Every process started is in $pids and ended by stop_all.
# The caller sets: work (an empty directory), fleet (the shipped packaging/fleet), daylogd (the
# program), sites (the site numbers), and calls stop_all on exit. Needs root, in mount and
# network namespaces of its own (tests/netns/run.sh).

skip() { echo "SKIPPED: $*" >&2; exit 77; }
# need_fleet_tools [TOOL...]: skips (77) unless rsyslog with its RELP modules, the namespace
# tools and the TOOLs named are installed.
need_fleet_tools() {
    local tool module relp=""
    for tool in rsyslogd nsenter ip "$@"; do
        command -v $tool >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh --test installs it)"
    done
    for module in /usr/lib/rsyslog/omrelp.so /usr/lib/*/rsyslog/omrelp.so; do [ -e "$module" ] && relp=$module; done
    [ -n "$relp" ] || skip "rsyslog's RELP modules are not installed (Debian package rsyslog-relp)"
}

pids=""   # every process started here and that may still run
stop_all() {
    local pid ns
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait_for 10 gone "$pid" || echo "process $pid did not end" >&2; done
    pids=""
    for ns in central $(for n in $sites; do echo site-$n; done); do ip netns delete $ns 2>/dev/null || true; done
}
forget() { pids=$(echo " $pids " | sed "s/ $1 / /"); }
fail() {
    echo "FAILED: $*" >&2
    for file in "$work"/*/rsyslogd.err; do
        [ -s "$file" ] && { echo "--- $file:" >&2; tail -20 "$file" >&2; }
    done
    exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../support/wait_for.sh"
gone() { ! kill -0 "$1" 2>/dev/null; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# stop PID WHAT: SIGTERM, then waits (bounded) until it has ended.
stop() {
    kill "$1" 2>/dev/null
    wait_for 60 gone "$1" || fail "$2 ($1) did not end within 60 s of SIGTERM"
    forget "$1"
}

# The network namespaces and links, and the central receiver's configuration.
make_fleet() {
    local n
    mkdir -p "$work/central/spool" "$work/central/store" /run/daylogd
    ip netns add central || fail "cannot make a network namespace"
    ip -n central link set lo up
    for n in $sites; do
        ip netns add site-$n
        ip link add to-site-$n netns central type veth peer name eth0 netns site-$n ||
            fail "cannot make site-$n's link"
        ip -n central addr add 10.78.$n.1/24 dev to-site-$n
        ip -n central link set to-site-$n up
        ip -n site-$n addr add 10.78.$n.2/24 dev eth0
        ip -n site-$n link set eth0 up
        ip -n site-$n link set lo up
    done
    central_conf=$work/central/rsyslog.conf
    {
        echo "global(workDirectory=\"$work/central/spool\")"
        sed "s|/var/log/daylogd-sites/|$work/central/store/|" "$fleet/central-receiver.conf"
    } >"$central_conf"
    grep -q "$work/central/store/%hostname" "$central_conf" ||
        fail "central-receiver.conf names no /var/log/daylogd-sites/ file per host"
}
central_pid=""
listening() { ip netns exec central ss -Hltn 'sport = :20514' | grep -q .; }
start_central() {
    ip netns exec central rsyslogd -n -f "$central_conf" -i "$work/central/rsyslogd.pid" \
        2>>"$work/central/rsyslogd.err" &
    central_pid=$!
    pids="$pids $central_pid"
    wait_for 20 listening || fail "the central receiver does not listen on port 20514"
}

declare -A daylogd_pid forwarder_pid
start_daylogd() {
    local n=$1
    local dir=$work/site-$n
    mkdir -p "$dir/run" "$dir/log" "$dir/spool"
    # Its own host name and /run/daylogd (the pid file's directory), on its own network.
    ip netns exec site-$n unshare --mount --uts sh -c \
        'hostname "$1" && mount --bind "$2" /run/daylogd && exec "$3" -l "$4"' \
        sh site-$n "$dir/run" "$daylogd" "$dir/log" || fail "site-$n's daylogd did not start"
    daylogd_pid[$n]=$(cat "$dir/run/32730.pid")
    pids="$pids ${daylogd_pid[$n]}"
}
# The shipped forwarder made site $1's: its log, its name, its link to the central receiver.
write_forwarder_conf() {
    local n=$1
    local dir=$work/site-$n made
    {
        echo "global(workDirectory=\"$dir/spool\")"
        sed -e "s|File=\"/var/log/daylogd/32730.log\"|File=\"$dir/log/32730.log\"|" \
            -e "s|%TIMESTAMP:::date-rfc3339% site-1 |%TIMESTAMP:::date-rfc3339% site-$n |" \
            -e "s|Target=\"logs.example.org\"|Target=\"10.78.$n.1\"|" "$fleet/site-forwarder.conf"
    } >"$dir/rsyslog.conf"
    for made in "File=\"$dir/log/32730.log\"" " site-$n %syslogtag%" "Target=\"10.78.$n.1\""; do
        grep -qF "$made" "$dir/rsyslog.conf" || fail "site-forwarder.conf: could not set $made"
    done
}
start_forwarder() {
    local n=$1
    local dir=$work/site-$n
    nsenter -t "${daylogd_pid[$n]}" -n -m -u \
        rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" 2>>"$dir/rsyslogd.err" &
    forwarder_pid[$n]=$!
    pids="$pids ${forwarder_pid[$n]}"
}
store() { echo "$work/central/store/site-$1.log"; }
# Every file of site $1 in the central store, a rotated one first, as one text.
store_chain() { cat "$(store "$1").1" "$(store "$1")" 2>/dev/null; }
# The report numbers of site $1 in a file, one a line as found (repeats kept).
numbers_in() { sed -n "s/.* LEVEL 3: (fleet site-$1 report \([0-9]*\))\$/\1/p" "$2" 2>/dev/null; }
# Every log file of site $1, rotated ones included, as one text.
log_chain() {
    local file
    for file in "$work/site-$1/log"/32730.log*; do
        case $file in *.gz) zcat "$file" ;; *) cat "$file" ;; esac
    done
}
