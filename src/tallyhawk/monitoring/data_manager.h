#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/reader.h"

namespace tallyhawk::monitoring {

// An analysis result shared read-only by the cache, the updates and their consumers, so a
// result of many megabytes is never copied on its way to the outputs.
using AnalysisPtr = std::shared_ptr<const data::AnalysisResult>;

// The analysis call. An absent result means the analysis had nothing to return.
using AnalyzeFunction =
    std::function<std::optional<data::AnalysisResult>(const data::AnalyzeOptions&)>;
// Wall-clock seconds since the epoch.
using WallClock = std::function<double()>;
using Sleeper = std::function<void(std::chrono::duration<double>)>;

// Runs the usage analysis with a short-lived cache, up to three attempts and a fall-back
// to a still-fresh result. Not safe for simultaneous use: one thread at a time.
class DataManager {
  public:
    explicit DataManager(double cache_ttl = 30, std::optional<int> hours_back = 192,
                         std::optional<std::vector<std::string>> data_path = std::nullopt,
                         std::string filter_models = "all", bool write_warehouse = false,
                         std::optional<std::string> warehouse_file = std::nullopt,
                         std::int64_t warehouse_retention_days = 365);

    // The cached result while fresh (unless forced), else a new analysis; on failure the
    // cached result if still fresh, else null. Never throws.
    AnalysisPtr get_data(bool force = false);
    void invalidate_cache();
    // Seconds since the cached result was stored; infinity without one.
    double cache_age() const;
    const std::optional<std::string>& last_error() const { return m_last_error; }
    std::optional<double> last_successful_fetch_time() const { return m_last_successful_fetch; }

    void set_filter_models(std::string filter_models) {
        m_filter_models = std::move(filter_models);
    }
    void set_write_warehouse(bool write_warehouse) { m_write_warehouse = write_warehouse; }
    void set_warehouse_file(std::optional<std::string> file) { m_warehouse_file = std::move(file); }
    void set_warehouse_retention_days(std::int64_t days) { m_warehouse_retention_days = days; }

    // Seams for tests and embedding: the analysis (default data::analyze_usage), the wall
    // clock and the back-off wait.
    void set_analyzer(AnalyzeFunction analyze) { m_analyze = std::move(analyze); }
    // Keeps each refresh's window read and analysis for the next (see data::AnalysisMemo):
    // worth its memory only for a run that refreshes many times.
    void keep_reads() { m_memo = std::make_shared<data::AnalysisMemo>(); }
    void set_clock(WallClock clock) { m_clock = std::move(clock); }
    void set_sleeper(Sleeper sleep) { m_sleep = std::move(sleep); }

    double cache_ttl() const { return m_cache_ttl; }
    const std::optional<std::vector<std::string>>& data_path() const { return m_data_path; }

  private:
    bool cache_valid() const;
    data::AnalyzeOptions analyze_options() const;
    AnalysisPtr fallback();

    double m_cache_ttl;
    std::optional<int> m_hours_back;
    std::optional<std::vector<std::string>> m_data_path;
    std::string m_filter_models;
    bool m_write_warehouse;
    std::optional<std::string> m_warehouse_file;
    std::int64_t m_warehouse_retention_days;

    // The window read and analysis of the last refresh, for the next one.
    std::shared_ptr<data::AnalysisMemo> m_memo;
    AnalysisPtr m_cache;
    std::optional<double> m_cache_time;
    std::optional<std::string> m_last_error;
    std::optional<double> m_last_successful_fetch;

    AnalyzeFunction m_analyze;
    WallClock m_clock;
    Sleeper m_sleep;
};

// The system wall clock in seconds since the epoch.
double system_wall_clock();

}  // namespace tallyhawk::monitoring
