/*
 * DataManager fetches usage analysis through a replaceable analyze function and caches the latest
 * result for m_cache_ttl seconds of a replaceable clock. get_data builds its options from the
 * constructor's settings and tries up to MAX_ATTEMPTS times, sleeping 0.1 s and then 0.2 s between
 * tries. Each exception is classed as an access, format or unexpected failure, and a format
 * failure stops the retries. After a successful fetch it records the fetch time and clears the
 * last error. When every try fails, it falls back to a cache that is still within its lifetime,
 * else returns null.
 */
#include "tallyhawk/monitoring/data_manager.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/memory_pages.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::monitoring {

namespace {

constexpr int MAX_ATTEMPTS = 3;

const utils::Logger& logger() {
    static const utils::Logger logger("tallyhawk.monitoring.data_manager");
    return logger;
}

// The three ways an analysis can fail, each with its own log line and retry rule.
enum class FailureKind { access, format, unexpected };

struct Failure {
    FailureKind kind;
    std::string text;
    std::string trace;
};

template <typename Error>
Failure failure_of(FailureKind kind, const Error& error) {
    return {kind, error.what(), utils::describe_exception(error)};
}

// Classifies the exception in flight; call only inside a catch block.
Failure current_failure() {
    try {
        throw;
    } catch (const std::system_error& error) {  // filesystem_error, ios_base::failure
        return failure_of(FailureKind::access, error);
    } catch (const core::DataError& error) {
        return failure_of(FailureKind::format, error);
    } catch (const nlohmann::json::exception& error) {
        return failure_of(FailureKind::format, error);
    } catch (const std::invalid_argument& error) {
        return failure_of(FailureKind::format, error);
    } catch (const std::out_of_range& error) {
        return failure_of(FailureKind::format, error);
    } catch (const std::exception& error) {
        return failure_of(FailureKind::unexpected, error);
    } catch (...) {
        return {FailureKind::unexpected, "unknown exception", {}};
    }
}

// Only the access and unexpected lines carry the attempt number, as format failures are never
// retried; the text is wrapped in a runtime_error for report_error.
void log_failure(const Failure& failure, int attempt) {
    const std::string n = std::to_string(attempt);
    const std::runtime_error reported(failure.text);
    switch (failure.kind) {
        case FailureKind::access:
            logger().error("Data access error (attempt " + n + "): " + failure.text, failure.trace);
            utils::report_error(reported, "data_manager", "access_error");
            break;
        case FailureKind::format:
            logger().error("Data format error: " + failure.text, failure.trace);
            utils::report_error(reported, "data_manager", "format_error");
            break;
        case FailureKind::unexpected:
            logger().error("Unexpected error (attempt " + n + "): " + failure.text, failure.trace);
            utils::report_error(reported, "data_manager", "unexpected_error");
            break;
    }
}

}  // namespace

// Seconds since the system clock's epoch as a double, the unit m_cache_ttl and m_cache_time use.
double system_wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

DataManager::DataManager(double cache_ttl, std::optional<int> hours_back,
                         std::optional<std::vector<std::string>> data_path,
                         std::string filter_models, bool write_warehouse,
                         std::optional<std::string> warehouse_file,
                         std::int64_t warehouse_retention_days)
    : m_cache_ttl(cache_ttl),
      m_hours_back(hours_back),
      m_data_path(std::move(data_path)),
      m_filter_models(std::move(filter_models)),
      m_write_warehouse(write_warehouse),
      m_warehouse_file(std::move(warehouse_file)),
      m_warehouse_retention_days(warehouse_retention_days),
      m_analyze([](const data::AnalyzeOptions& options) { return data::analyze_usage(options); }),
      m_clock(system_wall_clock),
      m_sleep([](std::chrono::duration<double> wait) { std::this_thread::sleep_for(wait); }) {}

// Needs both a result and its time. The bound is inclusive, so with a TTL of 0 a cache is valid
// only while the clock reads the same value; a clock that runs backward gives a negative age,
// which also counts as valid.
bool DataManager::cache_valid() const {
    return m_cache && m_cache_time && m_clock() - *m_cache_time <= m_cache_ttl;
}

// Infinity before any fetch, so any comparison treats the cache as stale.
double DataManager::cache_age() const {
    if (!m_cache_time) {
        return std::numeric_limits<double>::infinity();
    }
    return m_clock() - *m_cache_time;
}

void DataManager::invalidate_cache() {
    m_cache.reset();
    m_cache_time.reset();
    logger().debug("Cache invalidated");
}

data::AnalyzeOptions DataManager::analyze_options() const {
    data::AnalyzeOptions options;
    options.hours_back = m_hours_back;
    options.quick_start = false;
    options.use_cache = false;
    options.data_path = m_data_path;
    options.filter_models = m_filter_models;
    options.write_warehouse = m_write_warehouse;
    options.warehouse_file = m_warehouse_file;
    options.warehouse_retention_days = static_cast<int>(m_warehouse_retention_days);
    options.memo = m_memo;
    options.block_entries = false;  // the screens and the snapshot read only the blocks' sums
    return options;
}

// A forced call skips the cache check, but if every attempt fails, fallback can still return the
// cached result while it is within its lifetime.
AnalysisPtr DataManager::get_data(bool force) {
    if (!force && cache_valid()) {
        logger().debug("Using cached data (age: " + utils::format_fixed(cache_age(), 1) + "s)");
        return m_cache;
    }
    const data::AnalyzeOptions options = analyze_options();
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        logger().debug("Fetching fresh usage data (attempt " + std::to_string(attempt) + "/3)");
        try {
            std::optional<data::AnalysisResult> result = m_analyze(options);
            // An empty result ends the attempts without retrying and leaves m_last_error as it
            // was.
            if (!result) {
                logger().warning("No data returned from analyze_usage");
                break;
            }
            m_cache = std::make_shared<const data::AnalysisResult>(std::move(*result));
            if (m_memo && m_memo->rebuilt) {
                // A dashboard stays for hours: what a refresh built and dropped goes back.
                utils::release_free_heap();
            }
            // The time is taken after the heap release, so the cache's age counts from the end of
            // the fetch.
            m_cache_time = m_clock();
            m_last_successful_fetch = m_cache_time;
            m_last_error.reset();
            return m_cache;
        } catch (...) {
            const Failure failure = current_failure();
            m_last_error = failure.text;
            log_failure(failure, attempt);
            if (failure.kind == FailureKind::format) {
                break;  // the same input would fail the same way again
            }
            if (attempt < MAX_ATTEMPTS) {
                // Backoff doubles from 0.1 s: 0.1 s after attempt 1 and 0.2 s after attempt 2,
                // with no sleep after the last.
                m_sleep(std::chrono::duration<double>(0.1 * (1 << (attempt - 1))));
            }
        }
    }
    return fallback();
}

// Only a cache still within its lifetime is returned; an expired one gives nullptr even though it
// is still held.
AnalysisPtr DataManager::fallback() {
    if (cache_valid()) {
        logger().info("Using cached data due to fetch error");
        return m_cache;
    }
    logger().error("Failed to get usage data - no cache fallback available");
    return nullptr;
}

}  // namespace tallyhawk::monitoring
