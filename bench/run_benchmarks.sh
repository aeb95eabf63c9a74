#!/usr/bin/env bash
# Runs every reader and analysis benchmark in a process of its own (so that each peak RSS
# is its own), REPS repetitions each, then the one-shot process benchmark.
#
#   BUILD_DIR=build REPS=5 FILTER=. bash bench/run_benchmarks.sh
#
# Trees are generated on first use below $TALLYHAWK_BENCH_DIR (default: tallyhawk-bench in
# the temporary directory; about 2.4 GB) and reused afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
REPS=${REPS:-5}
FILTER=${FILTER:-.}

for program in tallyhawk_reader_bench tallyhawk_analysis_bench; do
    binary="$BUILD_DIR/$program"
    for name in $("$binary" --benchmark_list_tests=true --benchmark_filter="$FILTER" 2>/dev/null || true); do
        "$binary" --benchmark_filter="^${name}\$" --benchmark_repetitions="$REPS" \
            --benchmark_report_aggregates_only=true 2>&1 | grep -E '^BM_'
    done
done

if [[ "$FILTER" == "." ]]; then
    "$BUILD_DIR/tallyhawk_once_bench" --runs "$REPS"
fi
