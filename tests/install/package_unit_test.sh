#!/bin/sh
# Verifies the package's systemd unit with systemd-analyze (every setting known and valid, its
# program executable, its man page present in the package), alone and with the hardened drop-in
# of the examples, rates both with systemd-analyze security (the drop-in must bring the unit's
# exposure to 2.0 or less), and checks the tmpfiles.d entry. The unit is verified as shipped,
# except that ExecStart names the program extracted from the package (this machine need not
# have the package installed).
# Usage: package_unit_test.sh OUT_DIR
set -eu
out=$(cd "$1" && pwd)
root=$out/netlayer
unit=$root/usr/lib/systemd/system/daylogd.service
fail() { echo "FAILED: $*" >&2; exit 1; }

# What the service relies on, whatever the verifier says.
for setting in 'Type=forking' 'PIDFile=/run/daylogd/32730.pid' 'Restart=on-failure' 'RestartPreventExitStatus=2' \
    'Environment=DAYLOGD_LOGDIR=/var/log/daylogd DAYLOGD_METRICSDIR= DAYLOGD_ALLOW=0.0.0.0/0' \
    'ExecStart=/usr/sbin/daylogd -l ${DAYLOGD_LOGDIR} -m ${DAYLOGD_METRICSDIR} -a ${DAYLOGD_ALLOW}' 'KillMode=mixed'; do
    grep -qxF "$setting" "$unit" || fail "the unit lacks $setting"
    key=${setting%%=*}
    [ "$(grep -c "^$key=" "$unit")" = 1 ] || fail "the unit sets $key more than once"
done
# The package's finding first, the operator's settings last: a later file's setting wins.
files=$(grep '^EnvironmentFile=' "$unit" | paste -sd' ')
[ "$files" = 'EnvironmentFile=-/var/lib/daylogd/metricsdir EnvironmentFile=-/etc/default/daylogd' ] ||
    fail "the unit reads its settings from: $files"

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIPPED: systemd-analyze is not installed; the unit was not verified" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -qxF 'ExecStartPre=/usr/libexec/netlayer/daylogd-keep-log ${DAYLOGD_LOGDIR}' "$unit" ||
    fail "the unit does not keep a log with lines before daylogd starts (ExecStartPre)"
sed -e "s|^ExecStart=/usr/sbin/daylogd |ExecStart=$root/usr/sbin/daylogd |" \
    -e "s|^ExecStartPre=/usr/libexec/|ExecStartPre=$root/usr/libexec/|" "$unit" >"$work/daylogd.service"
# It exits 0 on warnings too: any output is a finding.
MANPATH=$root/usr/share/man systemd-analyze verify "$work/daylogd.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
echo "systemd-analyze verify: daylogd.service clean"

# The same with the hardened drop-in beside it, where the operator's copy puts it.
dropin=$root/usr/share/doc/netlayer/examples/daylogd-hardened.conf
mkdir "$work/daylogd.service.d"
sed "s|^ExecStart=/usr/sbin/daylogd |ExecStart=$root/usr/sbin/daylogd |" "$dropin" >"$work/daylogd.service.d/hardened.conf"
MANPATH=$root/usr/share/man systemd-analyze verify "$work/daylogd.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify with the drop-in"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns on the drop-in"; }
grep -qx 'User=daylogd' "$dropin" || fail "the drop-in does not run daylogd as the user daylogd"
echo "systemd-analyze verify: daylogd.service with the hardened drop-in clean"

# The exposure, as systemd-analyze security rates it: the unit as installed (root, no sandbox)
# above 2.0, and with the drop-in where the operator copies it 2.0 ("OK") or less.
# exposure ROOT: the overall figure; the threshold option, where systemd has it, says the same.
exposure() {
    systemd-analyze security --offline=yes --root="$1" daylogd.service >"$work/security.log" 2>&1 ||
        { cat "$work/security.log" >&2; fail "systemd-analyze security --root=$1"; }
    sed -n 's/.*Overall exposure level for daylogd.service: \([0-9.]*\) .*/\1/p' "$work/security.log"
}
tree=$work/security
mkdir -p "$tree/usr/lib/systemd/system" "$tree/usr/sbin"
cp "$unit" "$tree/usr/lib/systemd/system/daylogd.service"
cp "$root/usr/sbin/daylogd" "$tree/usr/sbin/daylogd"
mkdir -p "$tree/usr/libexec/netlayer"
cp "$root/usr/libexec/netlayer/daylogd-keep-log" "$tree/usr/libexec/netlayer/"
before=$(exposure "$tree")
mkdir -p "$tree/etc/systemd/system/daylogd.service.d"
cp "$dropin" "$tree/etc/systemd/system/daylogd.service.d/hardened.conf"
after=$(exposure "$tree")
[ -n "$before" ] && [ -n "$after" ] || { cat "$work/security.log" >&2; fail "no overall exposure level"; }
awk -v b="$before" 'BEGIN { exit !(b > 2.0) }' || fail "the unit alone is rated $before: the test rates no drop-in"
awk -v a="$after" 'BEGIN { exit !(a <= 2.0) }' || { cat "$work/security.log" >&2; fail "with the drop-in the unit is rated $after, above 2.0"; }
if systemd-analyze security --help 2>&1 | grep -q -- '--threshold'; then
    systemd-analyze security --offline=yes --root="$tree" --threshold=20 daylogd.service >/dev/null 2>&1 ||
        fail "systemd-analyze security --threshold=20 refuses the unit with the drop-in"
fi
echo "systemd-analyze security: daylogd.service $before alone, $after with the hardened drop-in"

# daylog-ship's unit: clean under the verifier (its settings file given as the package has
# it), and sandboxed as shipped: rated 2.0 or less.
ship_unit=$root/usr/lib/systemd/system/daylog-ship.service
mkdir "$work/ship"
sed -e "s|^ExecStart=/usr/bin/daylog-ship |ExecStart=$root/usr/bin/daylog-ship |" \
    -e "s|^EnvironmentFile=/etc/default/daylog-ship|EnvironmentFile=$root/etc/default/daylog-ship|" \
    "$ship_unit" >"$work/ship/daylog-ship.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$work/ship/daylog-ship.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify daylog-ship.service"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns on daylog-ship.service"; }
ship_tree=$work/ship-tree
mkdir -p "$ship_tree/usr/lib/systemd/system" "$ship_tree/usr/bin"
cp "$ship_unit" "$ship_tree/usr/lib/systemd/system/"
cp "$root/usr/bin/daylog-ship" "$ship_tree/usr/bin/"
systemd-analyze security --offline=yes --root="$ship_tree" daylog-ship.service >"$work/security.log" 2>&1 ||
    { cat "$work/security.log" >&2; fail "systemd-analyze security daylog-ship.service"; }
ship_exposure=$(sed -n 's/.*Overall exposure level for daylog-ship.service: \([0-9.]*\) .*/\1/p' "$work/security.log")
[ -n "$ship_exposure" ] && awk -v a="$ship_exposure" 'BEGIN { exit !(a <= 2.0) }' ||
    { cat "$work/security.log" >&2; fail "daylog-ship.service is rated ${ship_exposure:-nothing}, above 2.0"; }
echo "systemd-analyze: daylog-ship.service clean, exposure $ship_exposure"

# The tmpfiles.d entry makes the run directory the unit's PIDFile= lives in, private to root.
systemd-tmpfiles --root="$work/tree" --create "$root/usr/lib/tmpfiles.d/daylogd.conf" ||
    fail "systemd-tmpfiles rejects daylogd.conf"
made=$(stat -c '%a %U' "$work/tree/run/daylogd") || fail "systemd-tmpfiles made no /run/daylogd"
[ "$made" = "700 root" ] || fail "/run/daylogd made as $made"
echo "systemd-tmpfiles: /run/daylogd made, mode 700, owner root"
