#!/bin/sh
# Checks the control data and file lists of the two Debian packages: netlayer (the daemon and
# the tools) and libnetlayer-dev (what a programmer builds against), each complete without the
# other.
# Usage: package_contents_test.sh OUT_DIR VERSION "MAINTAINER"
set -eu
out=$1 version=$2 maintainer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

deb=  # the package being checked
field() { dpkg-deb -f "$deb" "$1"; }
control() {  # control PACKAGE SECTION
    deb=$out/$1.deb
    [ "$(field Package)" = "$1" ] || fail "Package: $(field Package), not $1"
    [ "$(field Version)" = "$version" ] || fail "$1: Version $(field Version), not $version"
    [ "$(field Maintainer)" = "$maintainer" ] || fail "$1: Maintainer $(field Maintainer)"
    [ "$(field Section)" = "$2" ] || fail "$1: Section $(field Section), not $2"
    dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/$1.list"
}
has() {  # has PACKAGE MODE PATH-PATTERN
    grep -Eq "^$2 root/root \\./$3\$" "$work/$1.list" || fail "$1 lacks $3 ($2)"
}
lacks() {  # lacks PACKAGE PATH-PATTERN: no file of the other package's kind
    ! grep -Eq " \\./$2" "$work/$1.list" || fail "$1 holds $(grep -E " \\./$2" "$work/$1.list" | head -3)"
}
lib='usr/lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?'

control netlayer net
field Depends | grep -q 'libc6 (>=' || fail "netlayer's Depends lacks libc6: $(field Depends)"
field Depends | grep -q 'init-system-helpers' ||
    fail "netlayer's Depends lacks init-system-helpers (deb-systemd-helper): $(field Depends)"
field Depends | grep -qw 'adduser' || fail "netlayer's Depends lacks adduser (postinst): $(field Depends)"
field Description | grep -q daylogd || fail "netlayer's Description does not name daylogd"
has netlayer -rwxr-xr-x usr/sbin/daylogd
has netlayer -rwxr-xr-x usr/bin/daylog-send
has netlayer -rwxr-xr-x usr/bin/netbench
has netlayer -rwxr-xr-x usr/bin/daylog-ship
has netlayer -rwxr-xr-x usr/libexec/netlayer/daylogd-keep-log
field Depends | grep -q 'libpq5' || fail "netlayer's Depends lacks libpq5 (daylog-ship): $(field Depends)"
for page in man1/daylog-send.1 man1/netbench.1 man8/daylogd.8 man8/daylog-ship.8; do
    has netlayer -rw-r--r-- "usr/share/man/$page.gz"
done
has netlayer -rw-r--r-- usr/lib/systemd/system/daylogd.service
has netlayer -rw-r--r-- usr/lib/systemd/system/daylog-ship.service
has netlayer -rw-r--r-- etc/default/daylog-ship
for file in daylog-store.sql daylog-store.conf daylog-pg_hba.conf daylog-day-log.sql; do
    has netlayer -rw-r--r-- "usr/share/doc/netlayer/examples/fleet/$file"
done
has netlayer -rw-r--r-- usr/lib/tmpfiles.d/daylogd.conf
has netlayer -rw-r--r-- etc/logrotate.d/daylogd
has netlayer -rw-r--r-- etc/default/daylogd
has netlayer -rw-r--r-- usr/share/doc/netlayer/examples/fleet/daylogd-alerts.yml
has netlayer -rw-r--r-- usr/share/doc/netlayer/examples/daylogd-hardened.conf
lacks netlayer 'usr/include/.+'
lacks netlayer '.+\.(a|pc|cmake)$'

control libnetlayer-dev libdevel
for name in system client server; do has libnetlayer-dev -rw-r--r-- "$lib/libnet_$name.a"; done
has libnetlayer-dev -rw-r--r-- usr/include/netlayer/network/system/net_message.h
has libnetlayer-dev -rw-r--r-- usr/include/netlayer/network/client/net_master_client.h
has libnetlayer-dev -rw-r--r-- "$lib/cmake/netlayer/netlayer-config.cmake"
has libnetlayer-dev -rw-r--r-- "$lib/cmake/netlayer/netlayer-config-version.cmake"
has libnetlayer-dev -rw-r--r-- "$lib/pkgconfig/netlayer.pc"
lacks libnetlayer-dev 'usr/s?bin/.+'
lacks libnetlayer-dev 'etc/.+'
lacks libnetlayer-dev 'usr/share/man/.+'

# Licence and history, in each package's own documentation directory; the history's newest
# entry is this version.
for package in netlayer libnetlayer-dev; do
    has $package -rw-r--r-- "usr/share/doc/$package/copyright"
    has $package -rw-r--r-- "usr/share/doc/$package/changelog.gz"
    grep -qx 'License: Expat' "$out/$package/usr/share/doc/$package/copyright" ||
        fail "$package's copyright names no licence"
    contact=$(sed -n 's/^Upstream-Contact: *//p' "$out/$package/usr/share/doc/$package/copyright")
    [ "$contact" = "$maintainer" ] || fail "$package's copyright gives the upstream contact '$contact'"
    top=$(gzip -dc "$out/$package/usr/share/doc/$package/changelog.gz" | head -1)
    [ "${top#netlayer ("$version") }" != "$top" ] || fail "$package's changelog begins: $top"
done
if grep -Eq '_test$|gtest|gmock|net_fail_calls|netbench_scenarios|net_test_support' "$work"/*.list; then
    fail "test files in a package: $(grep -E '_test$|gtest|gmock|net_fail' "$work"/*.list)"
fi

# dpkg keeps the operator's edits of these, and the maintainer scripts are there.
dpkg-deb -e "$out/netlayer.deb" "$work/control"
printf '/etc/default/daylog-ship\n/etc/default/daylogd\n/etc/logrotate.d/daylogd\n' >"$work/conffiles.expected"
sort "$work/control/conffiles" | cmp -s - "$work/conffiles.expected" ||
    fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# The installed paths agree with each other.
root=$out/netlayer
dev=$out/libnetlayer-dev
grep -qx 'prefix=/usr' "$dev"/$(cd "$dev" && ls -d usr/lib/pkgconfig usr/lib/*/pkgconfig 2>/dev/null | head -1)/netlayer.pc ||
    fail "netlayer.pc does not say prefix=/usr"
grep -qx 'd /run/daylogd 0700 root root -' "$root/usr/lib/tmpfiles.d/daylogd.conf" ||
    fail "tmpfiles.d entry: $(cat "$root/usr/lib/tmpfiles.d/daylogd.conf")"
grep -q '^/var/log/daylogd/32730.log {' "$root/etc/logrotate.d/daylogd" &&
    grep -q 'kill -HUP "$(cat /run/daylogd/32730.pid)"' "$root/etc/logrotate.d/daylogd" &&
    ! grep -qw copytruncate "$root/etc/logrotate.d/daylogd" ||
    fail "the logrotate snippet does not rotate /var/log/daylogd/32730.log by renaming and SIGHUP"
if command -v logrotate >/dev/null 2>&1; then
    logrotate -d -s "$work/state" "$root/etc/logrotate.d/daylogd" >"$work/logrotate.log" 2>&1 ||
        { cat "$work/logrotate.log" >&2; fail "logrotate rejects the snippet"; }
    ! grep -qi error "$work/logrotate.log" || { cat "$work/logrotate.log" >&2; fail "logrotate errors"; }
fi
echo "packages netlayer and libnetlayer-dev: control data and files as expected"
