#!/bin/sh
# Static analysis: clang-tidy with the checks chosen in .clang-tidy over our own sources
# (library, programs, tools). Any finding fails. Installs clang-tidy when missing.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-14 clang-tidy
cmake -S . -B build/lint -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DNET_BUILD_TESTS=OFF >/dev/null
jobs=$(nproc)
run-clang-tidy-14 -p build/lint -j "$jobs" -quiet "$PWD/(network|daylogd|daylog_ship|netbench|tools)/" >build/lint/findings.txt 2>&1 ||
    true
if grep -E "(warning|error):" build/lint/findings.txt; then
    echo "lint: findings above (all of them in build/lint/findings.txt)" >&2
    exit 1
fi
echo "lint: no findings"
