#!/bin/sh
# Builds the Debian packages as scripts/package.sh does (a /usr build of its own in
# OUT_DIR/build), and extracts each into OUT_DIR/<package> for the checks.
# Usage: package_build.sh SOURCE_DIR OUT_DIR
set -eu
source=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
JOBS=2 "$source/scripts/package.sh" "$out/build" >"$out/package.log" 2>&1 ||
    { cat "$out/package.log" >&2; exit 1; }
for package in netlayer libnetlayer-dev; do
    set -- "$out/build/${package}"_*.deb
    [ $# = 1 ] && [ -f "$1" ] || { echo "FAILED: no single $package package: $*" >&2; exit 1; }
    ln -s "$1" "$out/$package.deb"
    dpkg-deb -x "$1" "$out/$package"
    echo "built $1"
done
