// analyze_usage over 192 hours of the 300 MB generated tree, beside the read it is built on
// (the same cut-off, raw lines for limit detection). Target: at most 1.3 times the read.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "main/bench_main.h"
#include "support/bench_trees.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/instant.h"

namespace {

using tallyhawk::bench::BenchTree;

// Both benchmarks read the same 192-hour window, so their times can be compared.
constexpr int HOURS_BACK = 192;

// The static is initialised once, so the tree is prepared on first use and shared by both
// benchmarks.
const BenchTree& tree() {
    static const BenchTree generated = tallyhawk::bench::ensure_tree({300, 30, 1, false});
    return generated;
}

// Uses the tree's own "now" instead of the wall clock, so the window always covers the same
// generated entries.
tallyhawk::utils::Instant tree_now() {
    return tallyhawk::utils::Instant::from_epoch_seconds(static_cast<double>(tree().now));
}

// Bytes processed is the tree size times the number of iterations, which gives both benchmarks the
// same throughput basis. The entry count is the one from the last iteration. Peak RSS is shown in
// MiB (bytes / 2^20) next to the budget for that many entries.
void finish(benchmark::State& state, std::uint64_t entries) {
    // Peak RSS is reset before the loop, so this peak covers only this benchmark's runs.
    const auto peak = tallyhawk::bench::peak_rss_bytes();
    state.SetBytesProcessed(static_cast<std::int64_t>(tree().bytes) * state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["rss_budget_MB"] = tallyhawk::bench::rss_budget_mb(entries);
}

void BM_Reader192h(benchmark::State& state) {
    tallyhawk::data::ReadOptions options;
    options.data_path = std::vector<std::string>{tree().path.string()};
    options.hours_back = HOURS_BACK;
    // Keeps the raw lines, as analyze_usage's own read does, so this baseline does the same work.
    options.include_raw = true;
    options.now = tree_now();
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        // Only the count is kept; the entries are released at the end of each iteration.
        entries = tallyhawk::data::load_usage_entries(options).entries.size();
    }
    finish(state, entries);
}

void BM_AnalyzeUsage192h(benchmark::State& state) {
    tallyhawk::data::AnalyzeOptions options;
    options.hours_back = HOURS_BACK;
    options.data_path = std::vector<std::string>{tree().path.string()};
    options.now = tree_now();
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        const auto result = tallyhawk::data::analyze_usage(options);
        entries = result.entries_count;
        // Keeps the compiler from discarding the unused result and the work that produced it.
        benchmark::DoNotOptimize(result);
    }
    finish(state, entries);
}

// Process CPU time includes all threads, while UseRealTime reports wall-clock time per iteration
// in milliseconds.
BENCHMARK(BM_Reader192h)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeUsage192h)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Argument handling and the run itself are left to the shared run_benchmarks.
    return tallyhawk::bench::run_benchmarks(argc, argv);
}
