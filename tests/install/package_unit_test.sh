#!/bin/sh
# Verifies the package's systemd unit with systemd-analyze (every setting known and valid, its
# program executable, its man page present in the package) and its tmpfiles.d entry. The unit is verified as shipped,
# except that ExecStart names the program extracted from the package (this machine need not
# have the package installed).
# Usage: package_unit_test.sh OUT_DIR
set -eu
out=$(cd "$1" && pwd)
root=$out/netlayer
unit=$root/usr/lib/systemd/system/daylogd.service
fail() { echo "FAILED: $*" >&2; exit 1; }

# What the service relies on, whatever the verifier says.
for setting in 'Type=forking' 'PIDFile=/run/daylogd/32730.pid' 'Restart=on-failure' \
    'Environment=DAYLOGD_LOGDIR=/var/log/daylogd DAYLOGD_METRICSDIR=' \
    'ExecStart=/usr/sbin/daylogd -l ${DAYLOGD_LOGDIR} -m ${DAYLOGD_METRICSDIR}' 'KillMode=mixed'; do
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
sed "s|^ExecStart=/usr/sbin/daylogd |ExecStart=$root/usr/sbin/daylogd |" "$unit" >"$work/daylogd.service"
# It exits 0 on warnings too: any output is a finding.
MANPATH=$root/usr/share/man systemd-analyze verify "$work/daylogd.service" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
echo "systemd-analyze verify: daylogd.service clean"

# The tmpfiles.d entry makes the run directory the unit's PIDFile= lives in, private to root.
systemd-tmpfiles --root="$work/tree" --create "$root/usr/lib/tmpfiles.d/daylogd.conf" ||
    fail "systemd-tmpfiles rejects daylogd.conf"
made=$(stat -c '%a %U' "$work/tree/run/daylogd") || fail "systemd-tmpfiles made no /run/daylogd"
[ "$made" = "700 root" ] || fail "/run/daylogd made as $made"
echo "systemd-tmpfiles: /run/daylogd made, mode 700, owner root"
