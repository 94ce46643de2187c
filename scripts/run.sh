#!/bin/sh
# The main job: builds the programs and runs netbench's codec self-test.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target netbench
./build/default/netbench
