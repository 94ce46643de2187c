#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every one of them for the given number of seconds (default 60), as many at once as there
# are cores (or FUZZ_JOBS; FUZZ_JOBS=all runs every target at once, as the CI's short run
# does, so that its length does not grow with the number of targets). Each starts from its
# seed and regression inputs in tests/fuzz/corpus/<target>/ (all replayed first) and keeps
# what it learns in build/fuzz/corpus/<target>/; an input that fails lands in
# build/fuzz/artifacts/<target>/.
# Prints executions per second, coverage and the result of each target, and fails when any
# target found a fault.
# Usage: scripts/fuzz.sh [seconds]        (CI runs each target for about 25 seconds)
set -e
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."
out=build/fuzz

# Longer inputs only where a surface needs them (responses over 64 KiB, 16 KiB blocks).
max_len_of() {
    case "$1" in
    fuzz_http_response | fuzz_transd_replies | fuzz_stream_frames) echo 70000 ;;
    fuzz_dgram_frames | fuzz_report_intake) echo 16384 ;;
    *) echo 4096 ;;
    esac
}

# One target (called by this script itself, in parallel): scripts/fuzz.sh --one TARGET SECONDS
if [ "$1" = "--one" ]; then
    target=$2
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
    if "$out/tests/fuzz/$target" -max_total_time="$3" -max_len="$(max_len_of "$target")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target/" \
        "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1; then
        result=ok
    else
        result=FAILED
    fi
    stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/logs/$target.log" | tail -n 1 |
        sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*(exec\/s: [0-9]+).*/\1 \2/')
    printf '%-22s %-6s %s\n' "$target" "$result" "$stats"
    [ "$result" = ok ] || { grep -E 'ERROR|SUMMARY|property does not hold|Test unit written' \
        "$out/logs/$target.log" | head -n 6 | sed 's/^/    /'; exit 1; }
    exit 0
fi

seconds=${1:-60}
scripts/install-deps.sh clang-14 libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=$(find "$out/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets were built" >&2; exit 1; }
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" != all ] || jobs=$(echo "$targets" | wc -l)
rm -rf "$out/logs"
mkdir -p "$out/logs"
echo "fuzzing $(echo "$targets" | wc -l) targets for ${seconds}s each, $jobs at a time (logs in $out/logs)"
for path in $targets; do basename "$path"; done |
    xargs -P "$jobs" -I{} "$self" --one {} "$seconds"
