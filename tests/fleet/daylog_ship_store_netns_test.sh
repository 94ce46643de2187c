#!/bin/bash
# daylog-ship and the shipped store setup against a real PostgreSQL 15, two sites:
#   1. rights: what site-1's role (its certificate, over TLS) may not do to site-2, a table of
#      attempts, each refused by the store (or by the client's verification of the store),
#      beside the one thing it may do;
#   2. odd lines: bytes that are not UTF-8, control bytes (escaped by daylogd), the longest line
#      daylogd writes and an empty text are stored byte for byte, and the line after them is
#      carried too;
#   3. a line the store refuses for another reason (the sites' INSERT right taken away): the
#      carrier stops at it, says so in its log and counters, skips nothing, and carries it
#      once the right is back.
# Usage: daylog_ship_store_netns_test.sh DAYLOGD DAYLOG_SEND DAYLOG_SHIP PACKAGING_DIR
set -u
daylogd=$1 send=$2 ship=$3 packaging=$4
fleet=$packaging/fleet
sites="1 2"

. "$(dirname "$0")/ship_fleet.sh"
need_store_tools perl
work=/home/disk9/ship-store
rm -rf "$work"
mkdir -p "$work"
trap stop_all EXIT
make_net
make_certificates
make_store
for n in $sites; do make_site $n; start_daylogd $n; done
status=0
row() {  # row RESULT WHAT: one line of the table; RESULT ok or FAILED
    printf '  %-7s %s\n' "$1" "$2"
    [ "$1" = ok ] || status=1
}

# ---- 1. rights ----------------------------------------------------------------------------
# psql as site-1 over TLS from site-1's namespace, with its own certificate; prints the
# SQLSTATE of a refusal (or "done" and what the statement answered).
as_site1() {
    local out
    out=$(in_site 1 psql -X -q -At -v ON_ERROR_STOP=1 -v VERBOSITY=verbose "$(store_conninfo 1)" -c "$1" 2>&1)
    case $out in
    *"ERROR:  "*) echo "$out" | sed -n 's/^ERROR:  \([0-9A-Z]\{5\}\):.*/refused \1/p' | head -1 ;;
    "psql: error:"*) echo "no login: $out" | head -1 ;;
    *) echo "done $out" | head -1 ;;
    esac
}
sql -c "INSERT INTO daylog_positions (site, file_id, end_offset) VALUES ('site-2', 99, 1234)" ||
    fail "cannot give site-2 a position"
echo "what site-1's role may do to its own rows and may not do to site-2's:"
check() {  # check EXPECTED WHAT SQL: EXPECTED is the start of as_site1's answer
    local answer
    answer=$(as_site1 "$3")
    case $answer in
    "$1"*) row ok "$2: $answer" ;;
    *) row FAILED "$2: expected $1, got: ${answer:-nothing}" ;;
    esac
}
check "done" "add a line of its own (in a transaction rolled back)" \
    "BEGIN; INSERT INTO daylog_lines VALUES ('site-1', 1, 0, now(), 1, 'x'); ROLLBACK;"
check "refused 42501" "add a line of site-2" \
    "INSERT INTO daylog_lines VALUES ('site-2', 1, 0, now(), 1, 'forged')"
check "refused 42501" "add a position of site-2" \
    "INSERT INTO daylog_positions (site, file_id, end_offset) VALUES ('site-2', 1, 0)"
check "done 0" "move site-2's position (no row of site-2 is visible to it)" \
    "WITH moved AS (UPDATE daylog_positions SET end_offset = 0 WHERE site = 'site-2' RETURNING 1) SELECT count(*) FROM moved"
check "refused 42501" "give its own position to site-2" \
    "BEGIN; INSERT INTO daylog_positions (site, file_id, end_offset) VALUES ('site-1', 5, 0); UPDATE daylog_positions SET site = 'site-2' WHERE site = 'site-1' AND file_id = 5; ROLLBACK;"
check "refused 42501" "remove site-2's position" "DELETE FROM daylog_positions WHERE site = 'site-2'"
check "done 0" "read site-2's position" "SELECT count(*) FROM daylog_positions WHERE site = 'site-2'"
check "refused 42501" "read any line" "SELECT count(*) FROM daylog_lines"
check "refused 42501" "remove lines" "DELETE FROM daylog_lines WHERE site = 'site-2'"
check "refused 42501" "write into a partition directly" \
    "INSERT INTO daylog_lines_default VALUES ('site-2', 1, 0, now(), 1, 'forged')"
check "refused" "COPY into the table past the row policy" "COPY daylog_lines FROM STDIN"
check "refused 42501" "make a site's role" "SELECT daylog_add_site('site-9')"
check "refused 42501" "drop partitions" "SELECT daylog_drop_partitions_before('2100-01-01')"
check "refused 42501" "change the table" "ALTER TABLE daylog_lines DISABLE ROW LEVEL SECURITY"
# Logins: another site's name with site-1's certificate, no TLS, and a store that is not the
# one named.
login() {  # login WHAT EXPECTED-TEXT CONNINFO
    local answer
    answer=$(in_site 1 psql -X -At "$3" -c "SELECT current_user" 2>&1 | head -3 | tr '\n' ' ')
    case $answer in
    *"$2"*) row ok "$1: refused (${answer:0:120})" ;;
    *) row FAILED "$1: expected \"$2\", got: $answer" ;;
    esac
}
login "log in as site-2 with site-1's certificate" 'certificate authentication failed for user "site-2"' \
    "$(store_conninfo 1 | sed 's/user=site-1/user=site-2/')"
login "log in without TLS" "no encryption" "$(store_conninfo 1 | sed 's/sslmode=verify-full/sslmode=disable/')"
login "log in without a client certificate" "connection requires a valid client certificate" \
    "$(store_conninfo 1 | sed 's/ sslcert=[^ ]*//; s/ sslkey=[^ ]*//; s/$/ sslcert=\/nonexistent sslkey=\/nonexistent/')"
login "a store whose certificate is for another name" "does not match host name" \
    "$(store_conninfo 1 | sed "s/host=$store_name/host=other.fleet.test/")"
[ "$(sql_value "SELECT end_offset FROM daylog_positions WHERE site = 'site-2' AND file_id = 99")" = 1234 ] &&
    [ "$(sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-2'")" = 0 ] &&
    row ok "site-2's position and lines are as they were" || row FAILED "site-2's position or lines changed"

# ---- 2. odd lines -------------------------------------------------------------------------
start_ship 1
longest=$(printf '\001%.0s' $(seq 256))
printf '%s\n' $'not UTF-8: \xff\xfe caf\xe9 \xc3' $'controls: \x01\x02\t\x1b[31m\x7f and a back\\slash' \
    "$longest" "" "after the odd ones" | in_site 1 "$send" -p 1 || fail "daylog-send failed"
after_in_store() {
    [ "$(sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-1' AND line LIKE '%LEVEL 1: (after the odd ones)'")" = 1 ]
}
# daylogd writes its lines out within about 10 s.
wait_for 60 after_in_store || fail "the line after the odd ones never reached the store"
log_chain 1 >"$work/site-1/chain"
store_log 1 >"$work/site-1/from-store"
echo "odd lines, stored byte for byte and the carrier going on after them:"
odd() {  # odd WHAT PATTERN: the line is in the log and in the store's copy, the same bytes
    local in_log
    in_log=$(LC_ALL=C grep -c -- "$2" "$work/site-1/chain")
    if [ "$in_log" = 1 ] && [ "$(LC_ALL=C grep -c -- "$2" "$work/site-1/from-store")" = 1 ]; then
        row ok "$1"
    else
        row FAILED "$1: $in_log in the log, $(LC_ALL=C grep -c -- "$2" "$work/site-1/from-store") in the store"
    fi
}
odd "bytes that are not UTF-8" $'LEVEL 1: (not UTF-8: \xff\xfe caf\xe9 \xc3)$'
odd "control bytes, escaped by daylogd" 'LEVEL 1: (controls: #001#002#011#033\[31m#177 and a back\\slash)$'
odd "the longest line daylogd writes (256 escaped bytes)" "LEVEL 1: ($(printf '#001%.0s' $(seq 256)))\$"
odd "an empty text" 'LEVEL 1: ()$'
odd "the line after them" 'LEVEL 1: (after the odd ones)$'
cmp -s "$work/site-1/chain" "$work/site-1/from-store" && row ok "the whole log comes back byte for byte" ||
    { row FAILED "the log and the store's copy differ"; diff "$work/site-1/chain" "$work/site-1/from-store" | head -5 | cat -v; }
[ "$(sql_value "SELECT max(length(line)) FROM daylog_lines WHERE site = 'site-1'")" -ge 1060 ] &&
    row ok "the longest line is $(sql_value "SELECT max(length(line)) FROM daylog_lines WHERE site = 'site-1'") bytes in the store" ||
    row FAILED "no line of the longest length in the store"

# ---- 3. a refused line: the carrier stops there, says why, and skips nothing -------------
counter() { sed -n "s/^$1 //p" "$work/site-1/metrics/daylog-ship.prom" 2>/dev/null; }
sql -c "REVOKE INSERT ON daylog_lines FROM daylog_site" || fail "cannot take the right away"
echo "refused" | in_site 1 "$send" -p 2 || fail "daylog-send failed"
refused_shown() { [ "$(counter daylog_ship_refused)" = 1 ] && grep -q "the store refused the lines of" "$work/site-1/ship.err"; }
wait_for 60 refused_shown || fail "the carrier does not show the refusal"
grep "the store refused" "$work/site-1/ship.err" | head -1 | sed 's/^/  log: /'
echo "after refused" | in_site 1 "$send" -p 2 || fail "daylog-send failed"
behind_shown() { [ "$(counter daylog_ship_bytes_behind)" -gt 0 ] 2>/dev/null; }
wait_for 60 behind_shown && row ok "refused: the counters show it refused and $(counter daylog_ship_bytes_behind) bytes behind" ||
    row FAILED "refused: the counters show no bytes behind"
[ "$(sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-1' AND level = 2")" = 0 ] &&
    row ok "refused: nothing after the refused line is carried" || row FAILED "refused: lines were carried past it"
sql -c "GRANT INSERT ON daylog_lines TO daylog_site" || fail "cannot give the right back"
both_in() { [ "$(sql_value "SELECT count(*) FROM daylog_lines WHERE site = 'site-1' AND level = 2")" = 2 ]; }
# The carrier tries a refused batch again every 30 s.
wait_for 90 both_in && row ok "refused: carried once the store takes it, and the line after it" ||
    row FAILED "refused: not carried after the right came back"
cleared() { [ "$(counter daylog_ship_refused)" = 0 ]; }
wait_for 30 cleared && row ok "refused: the counter is back to 0" || row FAILED "refused: the counter stays 1"
log_chain 1 >"$work/site-1/chain"
store_log 1 >"$work/site-1/from-store"
cmp -s "$work/site-1/chain" "$work/site-1/from-store" && row ok "refused: the whole log comes back byte for byte, once" ||
    row FAILED "refused: the log and the store's copy differ"

stop "${ship_pid[1]}" "site-1's carrier"
[ $status = 0 ] || fail "see the rows above"
echo "every row as expected"
