#!/bin/sh
# Installs the build into a private prefix, then builds the consumer program outside the tree
# against what was installed (once through find_package, once through pkg-config) and runs it.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX "CXXFLAGS"
set -eu
build=$1 source=$2 cxx=$3 cxxflags=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }

# What a user of the package finds, and nothing of the tests.
for file in lib/libnet_system.a lib/libnet_client.a lib/libnet_server.a \
    include/netlayer/network/system/net_message.h include/netlayer/network/client/net_connect_thread.h \
    include/netlayer/network/server/net_report_server.h \
    lib/cmake/netlayer/netlayer-config.cmake lib/cmake/netlayer/netlayer-config-version.cmake \
    lib/cmake/netlayer/netlayer-targets.cmake lib/pkgconfig/netlayer.pc \
    bin/netbench bin/daylog-send sbin/daylogd bin/daylog-ship libexec/netlayer/daylogd-keep-log \
    share/man/man1/netbench.1.gz share/man/man1/daylog-send.1.gz share/man/man8/daylogd.8.gz \
    share/man/man8/daylog-ship.8.gz lib/systemd/system/daylog-ship.service etc/default/daylog-ship \
    share/doc/netlayer/examples/fleet/daylog-store.sql share/doc/netlayer/examples/fleet/daylog-day-log.sql \
    lib/systemd/system/daylogd.service lib/tmpfiles.d/daylogd.conf \
    etc/logrotate.d/daylogd etc/default/daylogd share/doc/netlayer/examples/fleet/daylogd-alerts.yml \
    share/doc/netlayer/examples/daylogd-hardened.conf \
    share/doc/netlayer/copyright share/doc/libnetlayer-dev/copyright; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
unwanted=$(cd "$prefix" && find . -name '*_test' -o -name '*gtest*' -o -name '*gmock*' \
    -o -name '*net_fail_calls*' -o -name '*netbench_scenarios*' -o -name '*net_test_support*')
[ -z "$unwanted" ] || fail "test files are installed: $unwanted"

# find_package: the package must be the one just installed, not one of the machine's.
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; fail "configuring the consumer with find_package"; }
found=$(sed -n 's/^netlayer_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/netlayer" ] || fail "find_package found netlayer in '$found'"
cmake --build "$work/cmake-build" >"$work/build.log" ||
    { cat "$work/build.log" >&2; fail "building the consumer with find_package"; }
"$work/cmake-build/consumer" || fail "the consumer built with find_package"

# pkg-config
command -v pkg-config >/dev/null 2>&1 ||
    fail "pkg-config is not installed (scripts/install-deps.sh --test installs it)"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs netlayer) || fail "pkg-config does not know netlayer"
# shellcheck disable=SC2086  # the flags are words
"$cxx" $cxxflags -std=c++17 "$source/consumer.cpp" -o "$work/pc-consumer" $flags ||
    fail "building the consumer with pkg-config flags: $flags"
"$work/pc-consumer" || fail "the consumer built with pkg-config"
echo "consumer built and run against $prefix with find_package and with pkg-config"
