#!/bin/sh
# Installs the Debian packages a job needs, when any is missing.
# Usage: scripts/install-deps.sh [--test] [--package] [extra package ...]
#   (none)     what building the programs and the library needs
#   --test     and what the test suite needs (GoogleTest, namespaces, faketime, the tools the
#              install, package and log-consumer tests run, the node exporter that reads
#              daylogd's counters)
#   --package  and what building the Debian package needs
set -e
build_packages="cmake make g++ libssl-dev"
test_packages="libgtest-dev libgmock-dev iproute2 util-linux faketime python3 openssl
               mandoc pkg-config rsyslog logrotate systemd dpkg-dev file lintian
               doxygen prometheus-node-exporter rsyslog-relp prometheus iptables"
package_packages="dpkg-dev file"

packages=$build_packages
while [ $# -gt 0 ]; do
    case $1 in
    --test) packages="$packages $test_packages" ;;
    --package) packages="$packages $package_packages" ;;
    *) packages="$packages $1" ;;
    esac
    shift
done

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
