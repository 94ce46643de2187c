#!/bin/sh
# Builds the Debian packages netlayer (daylogd, daylog-send, netbench, the man pages, the
# systemd unit, the tmpfiles and logrotate entries) and libnetlayer-dev (the static libraries,
# headers, CMake package, pkg-config file and examples) in BUILD_DIR (build/package): an
# optimised build of the programs and the library only, installed under /usr by CPack. Installs
# the build and packaging tools when missing. JOBS: parallel compile jobs (all processors).
# Usage: scripts/package.sh [BUILD_DIR]
set -e
cd "$(dirname "$0")/.."
build=${1:-build/package}
scripts/install-deps.sh --package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DNET_BUILD_TESTS=OFF -DNET_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB)
echo "== the packages"
for deb in "$build"/*.deb; do
    echo "$deb"
    dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'
done
case $build in /*) dir=$build ;; *) dir=./$build ;; esac
echo "install with:  apt install $dir/netlayer_*.deb       (the collecting machine: daylogd)"
echo "               apt install $dir/libnetlayer-dev_*.deb  (a programmer's machine: the library)"
