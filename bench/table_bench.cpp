// The history views over the whole 300 MB generated tree: the read the view uses (the compact
// history, or for blocks the entries), then the rows of each of the five views.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "main/bench_main.h"
#include "support/bench_trees.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/utils/instant.h"

namespace {

using tallyhawk::bench::BenchTree;

// Built or found on the first call only, as a function-local static, so every view benchmark reads
// the same tree and the setup stays out of the timings.
const BenchTree& tree() {
    static const BenchTree generated = tallyhawk::bench::ensure_tree({300, 30, 1, false});
    return generated;
}

tallyhawk::data::UsageAggregator aggregator() {
    return tallyhawk::data::UsageAggregator(std::vector<std::string>{tree().path.string()});
}

void finish(benchmark::State& state, std::uint64_t rows) {
    // Bytes processed is the whole tree's size once per iteration, whatever the view actually
    // reads, so throughput figures compare views against the same amount of data.
    state.SetBytesProcessed(static_cast<std::int64_t>(tree().bytes) * state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    // The peak memory is read once, after the timed loop, and shown in MiB (divided by 2^20).
    state.counters["peak_rss_MB"] =
        static_cast<double>(tallyhawk::bench::peak_rss_bytes()) / (1 << 20);
}

void BM_ViewRows(benchmark::State& state, const char* view) {
    const auto shared = aggregator();
    tallyhawk::data::RowQuery query;
    query.view = view;
    query.now = tallyhawk::utils::Instant::from_epoch_seconds(static_cast<double>(tree().now));
    // Reset after the aggregator and query are built, so the reported peak covers what the
    // iterations add on top of them.
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t rows = 0;
    for (auto _ : state) {
        // Blocks are counted from the entries and every other view from the compact history; the
        // load sits inside the loop, so each iteration times the read as well as building the
        // rows.
        rows = std::string_view(view) == "blocks"
                   ? shared.rows(shared.load_entries(), query).size()
                   : shared.rows(shared.load_history(), query).size();
    }
    finish(state, rows);
}

// Process CPU time plus real time as the reported time, so work spread over other threads is
// counted too.
BENCHMARK_CAPTURE(BM_ViewRows, daily, "daily")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewRows, weekly, "weekly")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewRows, monthly, "monthly")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewRows, blocks, "blocks")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewRows, projects, "projects")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_benchmarks(argc, argv);
}
