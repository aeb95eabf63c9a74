// The usage warehouse on generated documents of 10,000, 100,000 and 500,000 records (500,000
// is a heavy user's year): an upsert of 1,000 new entries, an upsert of entries already
// stored (what every refresh does while no new request came in), and each report; the same
// for the database store (BM_Database*). Counters:
// peak RSS of the step and the warehouse file's size. Run each benchmark in its own process
// (--benchmark_filter) for a clean peak RSS. The upsert of stored entries is timed after a
// first upsert of the same entries, as on a dashboard's second and later refreshes; the first
// one costs what the upsert of new entries costs. A report is built and written out as JSON
// (or CSV), as a report run does.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "main/bench_main.h"
#include "support/bench_trees.h"
#include "tallyhawk/data/reports.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/instant.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::core::UsageEntry;
using tallyhawk::data::UsageWarehouse;
using tallyhawk::utils::Instant;

// Every generated document ends here; its newest record is one minute before it.
constexpr std::int64_t NOW = 1'796'000'000;  // 2026-11-30
constexpr std::int64_t US = 1'000'000;
const char* const MODELS[] = {"claude-sonnet-4-20250514", "claude-opus-4-1-20250805",
                              "claude-3-5-haiku-20241022"};
const char* const PROJECTS[] = {"-home-dev-code-parser", "-home-dev-code-site", "-home-dev-notes",
                                "-home-dev-code-engine-core"};

// Entry `index` of a history spread over one year, newest last; requests come in sessions
// of 40 with a six-hour pause between them, so the sessions report has real work to do.
UsageEntry entry(std::uint64_t index, std::uint64_t count) {
    const auto back = static_cast<std::int64_t>(count - index);
    const std::int64_t step = 365 * 86'400 / static_cast<std::int64_t>(count + count / 40 * 8);
    const std::int64_t epoch = NOW - 60 - back * step - (back / 40) * 8 * step;
    UsageEntry e;
    e.timestamp = Instant{epoch * US, 0};
    e.input_tokens = static_cast<std::int64_t>(index % 97) * 13 + 4;
    e.output_tokens = static_cast<std::int64_t>(index % 89) * 37 + 120;
    e.cache_creation_tokens = static_cast<std::int64_t>(index % 7) * 1'500;
    e.cache_read_tokens = static_cast<std::int64_t>(index % 23) * 9'000 + 12'000;
    e.cost_usd = 0.000'001 * static_cast<double>(index % 50'000);
    e.model = MODELS[index % std::size(MODELS)];
    e.message_id = "msg_" + std::to_string(index);
    e.request_id = "req_" + std::to_string(index);
    e.project = PROJECTS[(index / 40) % std::size(PROJECTS)];
    e.source.account = "~/.claude/projects";
    return e;
}

std::vector<UsageEntry> entries(std::uint64_t first, std::uint64_t last, std::uint64_t count) {
    std::vector<UsageEntry> result;
    result.reserve(last - first);
    for (std::uint64_t i = first; i < last; ++i) {
        result.push_back(entry(i, count));
    }
    return result;
}

// A warehouse of `records` records whose newest 1,000 entries are not stored yet, generated
// on first use below the benchmark directory and reused afterwards. `extension` chooses the
// store (".json" or ".sqlite").
fs::path generated_store(std::uint64_t records, const std::string& extension) {
    const fs::path path = tallyhawk::bench::bench_root() /
                          ("warehouse-" + std::to_string(records) + "-records" + extension);
    if (!fs::exists(path)) {
        const fs::path building = path.string() + ".building" + extension;
        fs::remove(building);
        UsageWarehouse(building, 400)
            .upsert_entries(entries(0, records, records + 1'000), Instant{NOW * US, 0});
        fs::rename(building, path);
    }
    return path;
}

const fs::path& warehouse_file(std::uint64_t records) {
    static std::map<std::uint64_t, fs::path> cache;
    auto& path = cache[records];
    if (path.empty()) {
        path = generated_store(records, ".json");
    }
    return path;
}

// A fresh copy of the generated document, so every iteration starts from the same file.
fs::path working_copy(std::uint64_t records) {
    const fs::path copy = tallyhawk::bench::bench_root() / "warehouse-working-copy.json";
    fs::copy_file(warehouse_file(records), copy, fs::copy_options::overwrite_existing);
    return copy;
}

void set_counters(benchmark::State& state, const fs::path& file) {
    state.counters["peak_rss_MB"] =
        static_cast<double>(tallyhawk::bench::peak_rss_bytes()) / (1 << 20);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}

// 1,000 new entries into a fresh copy (from `copy_of`) of the store of `state.range(0)` records.
void upsert_new_entries(benchmark::State& state, fs::path (*copy_of)(std::uint64_t)) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const std::vector<UsageEntry> fresh = entries(records, records + 1'000, records + 1'000);
    fs::path copy;
    tallyhawk::bench::reset_peak_rss();
    for (auto _ : state) {
        state.PauseTiming();
        copy = copy_of(records);
        state.ResumeTiming();
        UsageWarehouse(copy, 400).upsert_entries(fresh, Instant{NOW * US, 0});
    }
    set_counters(state, copy);
}

void BM_UpsertNewEntries(benchmark::State& state) {
    upsert_new_entries(state, working_copy);
}

void BM_UpsertStoredEntries(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const std::vector<UsageEntry> stored = entries(records - 1'000, records, records + 1'000);
    const fs::path copy = working_copy(records);
    // A dashboard's first refresh stores its entries; every later one upserts them again.
    UsageWarehouse(copy, 400).upsert_entries(stored, Instant{NOW * US, 0});
    const auto written = fs::last_write_time(copy);
    tallyhawk::bench::reset_peak_rss();
    for (auto _ : state) {
        UsageWarehouse(copy, 400).upsert_entries(stored, Instant{NOW * US, 0});
    }
    if (fs::last_write_time(copy) != written) {
        state.SkipWithError("the warehouse was rewritten although nothing changed");
    }
    set_counters(state, copy);
}

// What a report run does: build the report and write it out (to a stream that drops it).
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

std::size_t rows_of(const tallyhawk::data::WarehouseReport& report, std::string_view view) {
    if (view == "entries") {
        return report.entries.size();
    }
    return report.document.at(view == "burn-rate" ? "burn_rate" : std::string(view)).size();
}

// A report as the program makes it (typed rows written straight to the output) from the store
// `file_of` gives for `state.range(0)` records.
void report(benchmark::State& state, const char* view, const fs::path& (*file_of)(std::uint64_t)) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const UsageWarehouse warehouse(file_of(records), 400);
    NullBuffer null_buffer;
    std::ostream out(&null_buffer);
    std::size_t rows = 0;
    tallyhawk::bench::reset_peak_rss();
    for (auto _ : state) {
        const auto report =
            tallyhawk::data::build_report(warehouse, view, Instant{NOW * US, 0}, "max5");
        tallyhawk::data::write_report_json(report, out);
        rows = rows_of(report, view);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    set_counters(state, warehouse.path());
}

void BM_Report(benchmark::State& state, const char* view) {
    report(state, view, warehouse_file);
}

void BM_ReportCsv(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const UsageWarehouse warehouse(warehouse_file(records), 400);
    NullBuffer null_buffer;
    std::ostream out(&null_buffer);
    tallyhawk::bench::reset_peak_rss();
    for (auto _ : state) {
        const auto report =
            tallyhawk::data::build_report(warehouse, "entries", Instant{NOW * US, 0}, "max5");
        tallyhawk::data::write_report_csv(report, out);
    }
    set_counters(state, warehouse.path());
}

// The same history in the database store.
const fs::path& database_file(std::uint64_t records) {
    static std::map<std::uint64_t, fs::path> cache;
    auto& path = cache[records];
    if (path.empty()) {
        path = generated_store(records, ".sqlite");
    }
    return path;
}

// A fresh copy, flushed to disk: a database's commit flushes its file, and the copy's hundreds
// of megabytes still in the page cache would be flushed with it, which no real update pays.
fs::path database_copy(std::uint64_t records) {
    const fs::path copy = tallyhawk::bench::bench_root() / "warehouse-working-copy.sqlite";
    fs::copy_file(database_file(records), copy, fs::copy_options::overwrite_existing);
    if (const int fd = ::open(copy.c_str(), O_RDWR); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return copy;
}

void BM_DatabaseUpsertNewEntries(benchmark::State& state) {
    upsert_new_entries(state, database_copy);
}

void BM_DatabaseUpsertStoredEntries(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const std::vector<UsageEntry> stored = entries(records - 1'000, records, records + 1'000);
    const fs::path copy = database_copy(records);
    UsageWarehouse(copy, 400).upsert_entries(stored, Instant{NOW * US, 0});
    tallyhawk::bench::reset_peak_rss();
    for (auto _ : state) {
        UsageWarehouse(copy, 400).upsert_entries(stored, Instant{NOW * US, 0});
    }
    set_counters(state, copy);
}

void BM_DatabaseReport(benchmark::State& state, const char* view) {
    report(state, view, database_file);
}

void sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(10'000)->Arg(100'000)->Arg(500'000);
    bench->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_UpsertNewEntries)->Apply(sizes);
BENCHMARK(BM_UpsertStoredEntries)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Report, entries, "entries")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Report, sessions, "sessions")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Report, burn_rate, "burn-rate")->Apply(sizes);
BENCHMARK(BM_ReportCsv)->Apply(sizes);
BENCHMARK(BM_DatabaseUpsertNewEntries)->Apply(sizes);
BENCHMARK(BM_DatabaseUpsertStoredEntries)->Apply(sizes);
BENCHMARK_CAPTURE(BM_DatabaseReport, entries, "entries")->Apply(sizes);
BENCHMARK_CAPTURE(BM_DatabaseReport, sessions, "sessions")->Apply(sizes);
BENCHMARK_CAPTURE(BM_DatabaseReport, burn_rate, "burn-rate")->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_benchmarks(argc, argv);
}
