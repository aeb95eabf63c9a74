#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tallyhawk/monitoring/data_manager.h"
#include "tallyhawk/monitoring/session_monitor.h"

namespace tallyhawk::monitoring {

// What the monitoring stage takes from the run's options.
struct MonitoringOptions {
    std::string plan;  // empty: "pro"
    std::string filter_models = "all";
    bool write_warehouse = false;
    std::optional<std::string> warehouse_file;
    std::int64_t warehouse_retention_days = 365;
};

// What one successful refresh cycle hands to the update callbacks.
struct MonitoringUpdate {
    AnalysisPtr data;                                  // the analysis result, never null
    std::int64_t token_limit = 0;                      // the plan's token limit for this cycle
    std::shared_ptr<const MonitoringOptions> options;  // null when set_options was not called
    std::optional<std::string> session_id;             // the active block's id, if any
    std::int64_t session_count = 0;                    // session starts seen so far
};

using UpdateCallback = std::function<void(const MonitoringUpdate&)>;

using Seconds = std::chrono::duration<double>;

// The thread name; the kernel keeps its first 15 characters.
inline constexpr const char* MONITORING_THREAD_NAME = "MonitoringThread";

// Runs the refresh cycle (fetch, track the session, token limit, callbacks) once
// on request, or on a background thread every `update_interval`.
//
// Threads: set_options, the registrations, start, stop and wait_for_initial_data belong to
// the owning thread; cycles and therefore every callback run on the monitoring thread.
// Registrations and set_options must happen before start.
class MonitoringOrchestrator {
  public:
    explicit MonitoringOrchestrator(
        Seconds update_interval = Seconds(10),
        std::optional<std::vector<std::string>> data_paths = std::nullopt,
        AnalyzeFunction analyze = {});
    // Stops the thread (waiting at most the stop time-out, then leaving it to finish alone).
    ~MonitoringOrchestrator();
    MonitoringOrchestrator(const MonitoringOrchestrator&) = delete;
    MonitoringOrchestrator& operator=(const MonitoringOrchestrator&) = delete;

    // Keeps the options and copies the warehouse and model-filter settings into the data
    // manager.
    void set_options(const MonitoringOptions& options);
    CallbackId register_update_callback(UpdateCallback callback);
    CallbackId register_session_callback(SessionCallback callback);

    void start();
    // Ends the loop; returns once the thread has ended or the stop time-out has passed.
    void stop();
    // One cycle with a forced fetch on the caller's thread. Refused (absent) while the
    // monitoring thread runs, since the data manager allows one user at a time.
    std::optional<MonitoringUpdate> force_refresh();
    // True once a cycle of this run has succeeded, waiting up to `timeout` for one.
    bool wait_for_initial_data(Seconds timeout = Seconds(10.0));
    bool is_running() const;

    // How long stop waits for the thread (default 5 seconds).
    void set_stop_timeout(Seconds timeout);
    Seconds update_interval() const;

    // Owned by the thread that runs cycles; touch only while the loop is not running.
    DataManager& data_manager();
    SessionMonitor& session_monitor();

  private:
    struct State;
    std::shared_ptr<State> m_state;
    std::jthread m_thread;
};

// The token limit of a cycle: DEFAULT_TOKEN_LIMIT without options; else the plan's limit,
// for "custom" the P90 estimate over the result's blocks; DEFAULT_TOKEN_LIMIT when the
// computation fails.
std::int64_t cycle_token_limit(const MonitoringOptions* options, const data::AnalysisResult& data);

}  // namespace tallyhawk::monitoring
