#!/bin/sh
# Runs lintian, Debian's package checker, over both packages: any error or warning fails.
# Usage: package_lintian_test.sh OUT_DIR
set -eu
out=$1
if ! command -v lintian >/dev/null 2>&1; then
    echo "SKIPPED: lintian is not installed (scripts/install-deps.sh --test installs it)" >&2
    exit 77
fi
# --fail-on: error and warning tags fail; info and pedantic ones are shown, not counted.
lintian --fail-on error,warning --info "$out/netlayer.deb" "$out/libnetlayer-dev.deb" 2>&1
echo "lintian: no error and no warning in netlayer and libnetlayer-dev"
