#!/bin/sh
# Builds the Debian package from this build tree (the same install as `cmake --install`, staged
# under /usr by CPack) into OUT_DIR, and extracts it into OUT_DIR/root for the checks.
# Usage: package_build.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; exit 1; }
set -- "$out"/*.deb
[ $# = 1 ] && [ -f "$1" ] || { echo "FAILED: cpack made no single package: $*" >&2; exit 1; }
dpkg-deb -x "$1" "$out/root"
echo "built $1"
