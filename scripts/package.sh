#!/bin/sh
# Builds the Debian package (the library, the programs, the man pages, the systemd unit, the
# tmpfiles and logrotate entries) in build/package/: an optimised build of the programs and the
# library only, installed under /usr by CPack. Installs the build and packaging tools when
# missing. Usage: scripts/package.sh
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DNET_BUILD_TESTS=OFF -DNET_BUILD_BENCH=OFF >/dev/null
cmake --build build/package --parallel "$(nproc)"
(cd build/package && cpack -G DEB)
echo "== the package"
for deb in build/package/*.deb; do
    dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Maintainer\|Depends\):/  &/p'
    echo "install it with:  apt install ./$deb"
done
