#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/monitoring/data_manager.h"
#include "tallyhawk/monitoring/orchestrator.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/progress.h"

namespace tallyhawk::cli {

inline constexpr const char* MONITORING_STOPPED_MESSAGE = "Monitoring stopped.";

// What a live run takes from the outside world. The defaults are the real ones.
struct LiveContext {
    monitoring::AnalyzeFunction analyze;        // data::analyze_usage
    output::HttpGet api_request;                // the network client
    std::function<utils::Instant()> clock;      // the system clock (also the analysis' "now")
    std::optional<bool> stdout_is_terminal;     // isatty of standard output
    std::optional<bool> stderr_is_terminal;     // isatty of standard error (progress lines)
    std::optional<std::filesystem::path> home;  // where the notification memory lives
    // Blocks until the run is to stop (default: Ctrl+C or SIGTERM).
    std::function<void()> wait_for_stop;
    monitoring::Seconds initial_data_timeout{10.0};
};

// Live mode: the dashboard in the alternate screen, refreshed by the monitoring loop until
// Ctrl+C or SIGTERM. Replaces args.data_paths with the directories found and sets
// args.data_path.
//
// Returns 0 when the user stops it and when no data directory exists (after the diagnostic). An
// error restores the terminal, writes "Error: <error>" to `err` and propagates to main (exit status
// 1). The terminal is restored on every way out. Must be called on the main thread before any other
// thread has started: it blocks the stop signals so that only its own wait receives them.
int run_monitoring(core::RunArgs& args, std::ostream& out, std::ostream& err);
int run_monitoring_with(core::RunArgs& args, std::ostream& out, std::ostream& err,
                        const LiveContext& context);

// `analyze` whose first read tells `progress` how it goes (the loading screen); the reads of
// later cycles tell nobody, since the dashboard has replaced the loading screen by then.
monitoring::AnalyzeFunction with_loading_progress(monitoring::AnalyzeFunction analyze,
                                                  utils::ProgressFunction progress);

// "Display refresh rate: 8.0 Hz (125ms)".
std::string display_refresh_rate_message(double refresh_per_second);

}  // namespace tallyhawk::cli
