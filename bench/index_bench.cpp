// The usage index on the 300 MB and 1 GB trees (argument: the tree's megabytes):
// - a read of the whole history without an index (every run before the index), with an
//   empty index (the first run, which builds it), and with a current index;
// - the 192-hour analysis of the live dashboard with a current index when nothing changed
//   (an idle refresh) and after one request was appended to the active session's file;
// - the compact read of the last 20 days that the dashboard's limit calibration makes once
//   the logs changed, with a current index;
// - loading the index file, with its size per usage record.
// The trees are never changed: the appending benchmark reads a copy of the tree made of
// symbolic links, with the newest file copied.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/bench_main.h"
#include "support/bench_trees.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/utils/instant.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::bench::BenchTree;
using tallyhawk::data::UsageIndex;

constexpr int HOURS_BACK = 192;

const BenchTree& tree(std::int64_t megabytes) {
    static const BenchTree small = tallyhawk::bench::ensure_tree({300, 30, 1, false});
    if (megabytes == 300) {
        return small;
    }
    static const BenchTree large = tallyhawk::bench::ensure_tree({1024, 30, 1, false});
    return large;
}

tallyhawk::utils::Instant now_of(const BenchTree& tree) {
    return tallyhawk::utils::Instant::from_epoch_seconds(static_cast<double>(tree.now));
}

tallyhawk::data::ReadOptions whole_history(const BenchTree& tree) {
    tallyhawk::data::ReadOptions options;
    options.data_path = std::vector<std::string>{tree.path.string()};
    options.now = now_of(tree);
    return options;
}

tallyhawk::data::AnalyzeOptions live_analysis(const fs::path& root, const BenchTree& tree) {
    tallyhawk::data::AnalyzeOptions options;
    options.hours_back = HOURS_BACK;
    options.data_path = std::vector<std::string>{root.string()};
    options.now = now_of(tree);
    return options;
}

// The analysis of the live dashboard: with an index and the memo of its last analysis.
tallyhawk::data::AnalyzeOptions dashboard_analysis(const fs::path& root, const BenchTree& tree) {
    tallyhawk::data::AnalyzeOptions options = live_analysis(root, tree);
    options.usage_index = std::make_shared<UsageIndex>();
    options.usage_index->set_racy_window(std::chrono::nanoseconds{0});
    options.memo = std::make_shared<tallyhawk::data::AnalysisMemo>();
    options.block_entries = false;
    return options;
}

void finish(benchmark::State& state, std::uint64_t entries) {
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] =
        static_cast<double>(tallyhawk::bench::peak_rss_bytes()) / (1 << 20);
}

void BM_WholeHistoryWithoutIndex(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    const auto options = whole_history(t);
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        entries = tallyhawk::data::load_usage_entries(options).entries.size();
    }
    finish(state, entries);
}

void BM_WholeHistoryBuildingIndex(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    auto options = whole_history(t);
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        options.usage_index = std::make_shared<UsageIndex>();
        entries = tallyhawk::data::load_usage_entries(options).entries.size();
    }
    finish(state, entries);
}

void BM_WholeHistoryCurrentIndex(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    auto options = whole_history(t);
    options.usage_index = std::make_shared<UsageIndex>();
    tallyhawk::data::load_usage_entries(options);
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        entries = tallyhawk::data::load_usage_entries(options).entries.size();
    }
    finish(state, entries);
}

// What the dashboard's limit calibration reads once the logs changed: the compact history of
// the last 20 days (a capture history that old) with an index of the whole history.
void BM_CalibrationReadCurrentIndex(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    auto options = whole_history(t);
    options.usage_index = std::make_shared<UsageIndex>();
    tallyhawk::data::load_usage_history(options);
    options.hours_back = 20 * 24;
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        entries = tallyhawk::data::load_usage_history(options).entries.size();
    }
    finish(state, entries);
}

// The index file of the whole history: load time, bytes per response and per usage line.
void BM_LoadIndexFile(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    auto options = whole_history(t);
    auto built = std::make_shared<UsageIndex>();
    options.usage_index = built;
    const std::uint64_t entries = tallyhawk::data::load_usage_entries(options).entries.size();
    const fs::path file = tallyhawk::bench::bench_root() / "index-bench" / "usage-index";
    built->save(file);
    const auto bytes = fs::file_size(file);
    tallyhawk::bench::reset_peak_rss();
    std::size_t files = 0;
    for (auto _ : state) {
        files = UsageIndex::load(file)->size();
    }
    finish(state, entries);
    state.counters["files"] = static_cast<double>(files);
    state.counters["index_MB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(entries);
}

// The dashboard refreshes every ten seconds, and its window moves with the clock.
constexpr std::chrono::seconds REFRESH{10};

// How many files the dashboard's refreshes took from the memo of the last one, and read.
void count_memo(benchmark::State& state, const tallyhawk::data::ReadMemo& memo) {
    state.counters["files_reused"] = static_cast<double>(memo.files_reused);
    state.counters["files_read"] = static_cast<double>(memo.files_read);
}

// What a refresh of the dashboard runs when no log changed.
void BM_LiveRefreshIdle(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    auto options = dashboard_analysis(t.path, t);
    tallyhawk::data::analyze_usage(options);
    tallyhawk::bench::reset_peak_rss();
    std::size_t rebuilt = 0;
    for (auto _ : state) {
        *options.now = *options.now + REFRESH;
        benchmark::DoNotOptimize(tallyhawk::data::analyze_usage(options));
        rebuilt += options.memo->rebuilt ? 1 : 0;
    }
    finish(state, 0);
    count_memo(state, *options.memo->read);
    state.counters["rebuilt"] = static_cast<double>(rebuilt);
}

// The newest file of the tree, copied, beside links to all others (hard links would touch
// the change time of the tree's files, and with it every index of them).
fs::path shadow_tree(const BenchTree& t, fs::path& active) {
    const fs::path root = tallyhawk::bench::bench_root() / "index-bench" / "shadow";
    fs::remove_all(root);
    const fs::path newest =
        *std::max_element(t.files.begin(), t.files.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
    for (const fs::path& file : t.files) {
        const fs::path target = root / fs::relative(file, t.path);
        fs::create_directories(target.parent_path());
        if (file == newest) {
            fs::copy_file(file, target);
            active = target;
        } else {
            fs::create_symlink(file, target);
        }
    }
    return root;
}

// A refresh after one request (its streamed copies) was appended to the active file: the
// 192-hour analysis with a current index, which reads only the appended bytes.
void BM_LiveRefreshAfterOneRequest(benchmark::State& state) {
    const BenchTree& t = tree(state.range(0));
    fs::path active;
    const fs::path root = shadow_tree(t, active);
    auto options = dashboard_analysis(root, t);
    tallyhawk::data::analyze_usage(options);
    tallyhawk::bench::reset_peak_rss();
    int request = 0;
    std::size_t rebuilt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        *options.now = *options.now + REFRESH;
        const std::string stamp = tallyhawk::utils::to_iso(options.now->as_utc());
        {
            std::ofstream out(active, std::ios::binary | std::ios::app);
            const std::string id = "bench" + std::to_string(request++);
            out << R"({"type":"assistant","cwd":"/home/dev/bench","requestId":"req_)" << id
                << R"(","timestamp":")" << stamp << R"(","message":{"id":"msg_)" << id
                << R"(","model":"claude-sonnet-4-20250514","usage":{"input_tokens":10,)"
                << R"("output_tokens":20}}})" << '\n';
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(tallyhawk::data::analyze_usage(options));
        rebuilt += options.memo->rebuilt ? 1 : 0;
    }
    finish(state, 0);
    count_memo(state, *options.memo->read);
    state.counters["rebuilt"] = static_cast<double>(rebuilt);
    fs::remove_all(root);
}

BENCHMARK(BM_WholeHistoryWithoutIndex)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_WholeHistoryBuildingIndex)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_WholeHistoryCurrentIndex)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_CalibrationReadCurrentIndex)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_LoadIndexFile)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_LiveRefreshIdle)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_LiveRefreshAfterOneRequest)
    ->Arg(300)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_benchmarks(argc, argv);
}
