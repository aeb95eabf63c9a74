#!/usr/bin/env bash
# Runs fuzz programs built by `make fuzz-build`, one after the other.
# Usage: run-fuzz.sh <fuzz build dir> <seconds per target> <target>...
# Each target starts from its committed corpus (fuzz/corpus/<target>, never written to);
# new inputs go to <build dir>/corpus/<target>, crashes to <build dir>/findings/<target>/,
# the log to <build dir>/logs/<target>.log.
set -uo pipefail

build_dir=$1
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

status=0
for target in "$@"; do
    mkdir -p "$build_dir/corpus/$target" "$build_dir/findings/$target" "$build_dir/logs"
    log="$build_dir/logs/$target.log"
    echo "fuzzing $target for ${seconds}s (log: $log)"
    if ! "$build_dir/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build_dir/findings/$target/" \
        "$build_dir/corpus/$target" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1; then
        echo "  FINDING in $target: see $log and $build_dir/findings/$target/"
        status=1
    fi
    grep -E '^stat::number_of_executed_units' "$log" | sed 's/^/  /'
done
exit $status
