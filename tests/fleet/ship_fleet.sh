# The store tier in namespaces, shared by its tests and its benchmark (sourced by bash): a
# network namespace "store" with a PostgreSQL 15 cluster of its own (initdb and pg_ctl as the
# unprivileged user nobody, its own socket directory and port), set up with the shipped schema,
# configuration and pg_hba lines; and network namespaces site-N, each holding (in mount and
# host-name namespaces of its own: host name site-N, its own /run/daylogd) a daylogd and a
# daylog-ship that logs in as the role site-N with its own client certificate over TLS
# (verify-full), linked to the store by a veth pair (site 10.78.N.2, store 10.78.N.1).
# The caller sets: work (an empty directory), fleet (packaging/fleet), packaging (packaging/),
# daylogd, ship (the programs), sites (the site numbers), and calls stop_all on exit. Needs
# root, in mount and network namespaces of its own (tests/netns/run.sh).

pg_bin=/usr/lib/postgresql/15/bin
pg_port=5433
store_name=store.fleet.test

skip() { echo "SKIPPED: $*" >&2; exit 77; }
need_store_tools() {
    local tool
    [ "$(id -u)" = 0 ] || skip "this test needs root (namespaces, a PostgreSQL run as nobody)"
    [ -x $pg_bin/initdb ] && [ -x $pg_bin/pg_ctl ] && [ -x $pg_bin/postgres ] ||
        skip "PostgreSQL 15's server is not installed ($pg_bin; scripts/install-deps.sh --test installs postgresql-15)"
    for tool in psql openssl nsenter ip runuser "$@"; do
        command -v $tool >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh --test installs it)"
    done
}

pids=""   # every process started here that may still run
. "$(dirname "${BASH_SOURCE[0]}")/../support/wait_for.sh"
gone() { ! kill -0 "$1" 2>/dev/null; }
forget() { pids=$(echo " $pids " | sed "s/ $1 / /"); }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
fail() {
    echo "FAILED: $*" >&2
    local file
    for file in "$work"/site-*/ship.err "$work"/store/postgres.log; do
        [ -s "$file" ] && { echo "--- $file:" >&2; tail -15 "$file" >&2; }
    done
    exit 1
}
stop_all() {
    local pid ns
    [ -n "${store_up:-}" ] && stop_store
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait_for 10 gone "$pid" || echo "process $pid did not end" >&2; done
    pids=""
    for ns in store $(for n in $sites; do echo site-$n; done); do ip netns delete $ns 2>/dev/null || true; done
}
# stop PID WHAT: SIGTERM, then a bounded wait until it has ended.
stop() {
    kill "$1" 2>/dev/null
    wait_for 60 gone "$1" || fail "$2 ($1) did not end within 60 s of SIGTERM"
    forget "$1"
}

# ---- the namespaces and links -----------------------------------------------------------
make_net() {
    local n
    ip netns add store || fail "cannot make a network namespace"
    ip -n store link set lo up
    for n in $sites; do
        ip netns add site-$n
        ip link add to-site-$n netns store type veth peer name eth0 netns site-$n ||
            fail "cannot make site-$n's link"
        ip -n store addr add 10.78.$n.1/24 dev to-site-$n
        ip -n store link set to-site-$n up
        ip -n site-$n addr add 10.78.$n.2/24 dev eth0
        ip -n site-$n link set eth0 up
        ip -n site-$n link set lo up
    done
}

# ---- certificates: a CA, the store's (for its name), one client certificate per site ---
make_certificates() {
    local dir=$work/tls n
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=fleet test CA" \
        -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null || fail "openssl: no CA"
    issue() {  # issue NAME CN [SAN]
        openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$dir/$1.key" -out "$dir/$1.csr" 2>/dev/null &&
            openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
                -days 2 ${3:+-extfile <(printf 'subjectAltName=%s\n' "$3")} -out "$dir/$1.crt" 2>/dev/null ||
            fail "openssl: no certificate for $2"
        chmod 600 "$dir/$1.key"
    }
    issue server $store_name "DNS:$store_name"
    for n in $sites; do issue site-$n site-$n; done
}

# ---- the store -------------------------------------------------------------------------
pg() { runuser -u nobody -- "$@"; }
# psql as the cluster's superuser over its socket; the rest of the arguments are psql's.
sql() { psql -X -q -h "$work/store/sock" -p $pg_port -U postgres -d daylog -v ON_ERROR_STOP=1 "$@"; }
# One value.
sql_value() { sql -At -c "$1"; }
make_store() {
    local conf
    mkdir -p "$work/store/sock"
    cp "$work/tls/server.key" "$work/tls/server.crt" "$work/tls/ca.crt" "$work/store/"
    chown -R nobody:nogroup "$work/store"
    chmod 755 "$work"
    pg $pg_bin/initdb -D "$work/store/data" -U postgres -A reject -E UTF8 --locale=C.UTF-8 \
        >"$work/store/initdb.log" 2>&1 || fail "initdb failed: $(tail -3 "$work/store/initdb.log")"
    # The shipped settings, with this cluster's paths for the certificates.
    conf=$work/store/data/daylog-store.conf
    sed -e "s|/etc/postgresql/15/main/daylog-store.crt|$work/store/server.crt|" \
        -e "s|/etc/postgresql/15/main/daylog-store.key|$work/store/server.key|" \
        -e "s|/etc/postgresql/15/main/daylog-ca.crt|$work/store/ca.crt|" "$fleet/daylog-store.conf" >"$conf"
    grep -q "$work/store/server.crt" "$conf" && grep -q "$work/store/ca.crt" "$conf" ||
        fail "daylog-store.conf names no /etc/postgresql/15/main/daylog-store.crt or daylog-ca.crt"
    {
        echo "include = 'daylog-store.conf'"
        echo "port = $pg_port"
        echo "unix_socket_directories = '$work/store/sock'"
        echo "fsync = on"
    } >>"$work/store/data/postgresql.conf"
    # The operator's own socket login, then the shipped lines for the sites.
    { echo "local all postgres trust"; grep -v '^#' "$fleet/daylog-pg_hba.conf"; } >"$work/store/data/pg_hba.conf"
    chown nobody:nogroup "$conf" "$work/store/data/pg_hba.conf"
    start_store
    psql -X -q -h "$work/store/sock" -p $pg_port -U postgres -d postgres -c "CREATE DATABASE daylog" ||
        fail "cannot make the database"
    sql -f "$fleet/daylog-store.sql" >/dev/null || fail "the shipped schema does not load"
    for n in $sites; do sql -c "SELECT daylog_add_site('site-$n')" >/dev/null || fail "cannot add site-$n"; done
}
store_pid() { head -1 "$work/store/data/postmaster.pid" 2>/dev/null; }
store_ready() { pg $pg_bin/pg_isready -q -h "$work/store/sock" -p $pg_port -U postgres -d postgres; }
start_store() {
    ip netns exec store runuser -u nobody -- $pg_bin/pg_ctl -D "$work/store/data" -l "$work/store/postgres.log" \
        -w -t 60 start >/dev/null || fail "PostgreSQL did not start"
    wait_for 30 store_ready || fail "PostgreSQL does not answer"
    store_up=1
}
stop_store() {
    pg $pg_bin/pg_ctl -D "$work/store/data" -m fast -w -t 60 stop >/dev/null || fail "PostgreSQL did not stop"
    store_up=""
}
# SIGKILL to the postmaster and every process it started, at once (crash recovery at the next start).
kill_store() {
    local postmaster children
    postmaster=$(store_pid)
    [ -n "$postmaster" ] || fail "no postmaster.pid"
    children=$(ps -o pid= --ppid "$postmaster")
    kill -KILL "$postmaster" $children
    for pid in $postmaster $children; do wait_for 20 gone "$pid" || fail "PostgreSQL's process $pid lives on after SIGKILL"; done
    store_up=""
}

# ---- the sites ---------------------------------------------------------------------------
declare -A holder_pid daylogd_pid ship_pid
# A process that holds site $1's mount and host-name namespaces (in its network namespace)
# for everything of the site started later: its host name, its own /run/daylogd.
make_site() {
    local n=$1 dir=$work/site-$1
    mkdir -p "$dir/run" "$dir/log" "$dir/metrics" "$dir/tls" /run/daylogd
    cp "$work/tls/ca.crt" "$work/tls/site-$n.crt" "$work/tls/site-$n.key" "$dir/tls/"
    ip netns exec site-$n unshare --mount --uts sh -c \
        'hostname "$1" && mount --bind "$2" /run/daylogd && exec sleep 100000' sh site-$n "$dir/run" &
    holder_pid[$n]=$!
    pids="$pids ${holder_pid[$n]}"
    wait_for 10 site_ready $n || fail "site-$n's namespaces were not made"
}
site_ready() { [ "$(nsenter -t "${holder_pid[$1]}" -u hostname 2>/dev/null)" = "site-$1" ]; }
in_site() { local n=$1; shift; nsenter -t "${holder_pid[$n]}" -n -m -u "$@"; }
start_daylogd() {
    local n=$1 dir=$work/site-$1
    # As the unit starts it: the pre-start step first (a log with lines is moved aside).
    in_site $n sh "$packaging/daylogd-keep-log" "$dir/log" || fail "daylogd-keep-log failed on site-$n"
    in_site $n "$daylogd" -l "$dir/log" || fail "site-$n's daylogd did not start"
    daylogd_pid[$n]=$(cat "$dir/run/32730.pid")
    pids="$pids ${daylogd_pid[$n]}"
}
store_conninfo() {
    local dir=$work/site-$1
    echo "host=$store_name hostaddr=10.78.$1.1 port=$pg_port dbname=daylog user=site-$1 sslmode=verify-full" \
         "sslrootcert=$dir/tls/ca.crt sslcert=$dir/tls/site-$1.crt sslkey=$dir/tls/site-$1.key"
}
start_ship() {
    local n=$1 dir=$work/site-$1
    # nsenter, not in_site: a function put in the background is a subshell, and $! would be
    # the subshell's pid, not the carrier's (nsenter execs the carrier in its own place).
    nsenter -t "${holder_pid[$n]}" -n -m -u "$ship" -c "$(store_conninfo $n)" -s site-$n -l "$dir/log" \
        -m "$dir/metrics" ${ship_batch:+-b $ship_batch} 2>>"$dir/ship.err" &
    ship_pid[$n]=$!
    # The carrier itself, or the test would kill and wait for another process.
    wait_for 10 is_ship "${ship_pid[$n]}" || fail "site-$n's carrier did not start"
    pids="$pids ${ship_pid[$n]}"
}
is_ship() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(readlink -f "$ship")" ]; }
# SIGKILL to site $1's carrier, and the wait until it is gone.
kill_ship() {
    kill -KILL "${ship_pid[$1]}"
    wait "${ship_pid[$1]}" 2>/dev/null
    gone "${ship_pid[$1]}" || fail "site-$1's carrier lives on after SIGKILL"
    forget "${ship_pid[$1]}"
}
# The site's carrier as the store sees it: the session of role site-$1 waiting for a lock.
# Its transaction has written lines already (it holds the table's row-exclusive lock), so a
# kill now is one in the middle of a commit.
ship_waits_for_lock() {
    [ "$(sql_value "SELECT count(*) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid
                    WHERE a.usename = 'site-$1' AND a.wait_event_type = 'Lock' AND l.granted
                      AND l.relation = 'daylog_lines'::regclass AND l.mode = 'RowExclusiveLock'")" -ge 1 ]
}

# Every log piece of site $1, oldest first, as one text (what the site's log held, in order).
log_chain() {
    local dir=$work/site-$1/log piece
    for piece in $(ls "$dir" | grep -E '^32730\.log(\.[0-9]+(\.gz)?)?$' |
                   sed -E 's/^32730\.log$/0 &/; s/^32730\.log\.([0-9]+)(\.gz)?$/\1 &/' | sort -k1,1nr | cut -d' ' -f2); do
        case $piece in *.gz) zcat "$dir/$piece" ;; *) cat "$dir/$piece" ;; esac
    done
}
# The site's lines in the store for the days (UTC+9) given, written out as the site's log
# file, byte for byte: README's query ("a day's lines of a site").
store_days() { sql_value "SELECT DISTINCT (ts AT TIME ZONE INTERVAL '+09:00')::date FROM daylog_lines WHERE site = 'site-$1' ORDER BY 1"; }
store_log() {
    local n=$1 day
    for day in $(store_days $n); do
        sql -At -v site=site-$n -v day="$day" -f "$fleet/daylog-day-log.sql" |
            perl -ne 'chomp; print pack("H*", $_), "\n"'
    done
}
store_rows() { sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-$1'"; }
