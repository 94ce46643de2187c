#!/bin/sh
# Builds the benchmarks (optimised) and runs them. Extra arguments go to each benchmark
# program, e.g. scripts/bench.sh --benchmark_min_time=0.5
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh libbenchmark-dev
cmake --preset bench >/dev/null
cmake --build --preset bench
for program in build/bench/bench/*_bench; do
    echo "== $program"
    "$program" "$@"
done
