#!/bin/sh
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: scripts/install-deps.sh [extra package ...]
set -e
packages="cmake make g++ libgtest-dev libgmock-dev iproute2 util-linux faketime python3 $*"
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
