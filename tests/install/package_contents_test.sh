#!/bin/sh
# Checks the Debian package's control data and file list.
# Usage: package_contents_test.sh OUT_DIR VERSION "MAINTAINER"
set -eu
out=$1 version=$2 maintainer=$3
deb=$(ls "$out"/*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = netlayer ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
field Depends | grep -q 'libc6 (>=' || fail "Depends lacks libc6: $(field Depends)"
field Description | grep -q daylogd || fail "Description does not name daylogd"

# dpkg keeps the operator's edits of these, and the maintainer scripts are there.
dpkg-deb -e "$deb" "$work/control"
printf '/etc/default/daylogd\n/etc/logrotate.d/daylogd\n' >"$work/conffiles.expected"
sort "$work/control/conffiles" | cmp -s - "$work/conffiles.expected" ||
    fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# The file list, as dpkg-deb -c shows it (owner root, the right modes).
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/list"
has() {  # has MODE PATH-PATTERN
    grep -Eq "^$1 root/root \\./$2\$" "$work/list" || fail "the package lacks $2 ($1)"
}
lib='usr/lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?'
has -rwxr-xr-x usr/sbin/daylogd
has -rwxr-xr-x usr/bin/daylog-send
has -rwxr-xr-x usr/bin/netbench
for name in system client server; do has -rw-r--r-- "$lib/libnet_$name.a"; done
has -rw-r--r-- usr/include/netlayer/network/system/net_message.h
has -rw-r--r-- "$lib/cmake/netlayer/netlayer-config.cmake"
has -rw-r--r-- "$lib/cmake/netlayer/netlayer-config-version.cmake"
has -rw-r--r-- "$lib/pkgconfig/netlayer.pc"
has -rw-r--r-- usr/share/man/man1/daylog-send.1
has -rw-r--r-- usr/share/man/man1/netbench.1
has -rw-r--r-- usr/share/man/man8/daylogd.8
has -rw-r--r-- usr/lib/systemd/system/daylogd.service
has -rw-r--r-- usr/lib/tmpfiles.d/daylogd.conf
has -rw-r--r-- etc/logrotate.d/daylogd
has -rw-r--r-- etc/default/daylogd
has -rw-r--r-- usr/share/doc/netlayer/examples/rsyslog-daylogd.conf
if grep -Eq '_test$|gtest|gmock|net_fail_calls|netbench_scenarios|net_test_support' "$work/list"; then
    fail "test files in the package: $(grep -E '_test$|gtest|gmock|net_fail' "$work/list")"
fi

# The installed paths agree with each other.
root=$out/root
grep -qx 'prefix=/usr' "$root"/$(cd "$root" && ls -d usr/lib/pkgconfig usr/lib/*/pkgconfig 2>/dev/null | head -1)/netlayer.pc ||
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
echo "package $deb: control data and files as expected"
