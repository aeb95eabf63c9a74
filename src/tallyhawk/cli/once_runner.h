#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/monitoring/data_manager.h"
#include "tallyhawk/monitoring/orchestrator.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/ui/screen_options.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::cli {

// Exit code of a one-shot run that could not measure or print (the status codes 0, 10, 11
// and 20 come from the snapshot).
inline constexpr int ONCE_FAILURE = 30;

inline constexpr const char* NO_USAGE_DATA_MESSAGE = "No usage data available yet.";
inline constexpr const char* CSV_OUTPUT_MESSAGE =
    "CSV output is available for warehouse report views (--view entries|sessions|burn-rate).";
inline constexpr const char* STATE_FILE_FAILED_MESSAGE = "Failed to write state file (see logs)";

// What a one-shot run takes from the outside world. The defaults are the real clock,
// standard output's terminal check, data::analyze_usage and the network client.
struct OnceContext {
    std::optional<utils::Instant> now;       // one "now" for analysis, limits and snapshot
    std::optional<bool> stdout_is_terminal;  // decides whether a title may be written
    std::optional<bool> stderr_is_terminal;  // decides whether a slow read shows its progress
    monitoring::AnalyzeFunction analyze;
    output::HttpGet api_request;
};

// Measures once: discovers the data directories (replacing args.data_paths and setting
// args.data_path), runs one forced refresh, prints the snapshot in the chosen form, sets
// the terminal title and writes the state file when asked. Returns the snapshot's status
// code, or 30 with one message on `err`. Errors it does not expect propagate to main.
int run_once(core::RunArgs& args, std::ostream& out, std::ostream& err);
int run_once_with(core::RunArgs& args, std::ostream& out, std::ostream& err,
                  const OnceContext& context);

// The styled screen of the live display, printed once (rich output without --compact).
// Returns 0 when the screen was printed, otherwise the exit code that ends the run.
int render_rich_once(const data::AnalysisResult& data, const core::RunArgs& args,
                     std::int64_t token_limit, const output::UsageSnapshot& snapshot,
                     std::ostream& out, std::ostream& err);

// ---- shared with live mode -------------------------------------------------------------

// What the snapshot takes from the options: the plan and the data directories (--data-path
// or the one found).
output::SnapshotOptions snapshot_options(const core::RunArgs& args);

// What the screens take from the options.
ui::ScreenOptions screen_options(const core::RunArgs& args);

// What the monitoring stage takes from the run's options.
monitoring::MonitoringOptions monitoring_options_of(const core::RunArgs& args);

// An explicit --custom-limit-tokens beats `base_limit` for the custom plan.
std::int64_t effective_token_limit(const core::RunArgs& args, std::int64_t base_limit);

// True when the record is present, not stale, and one of its windows has a percentage.
bool has_fresh_limit_percentage(const std::optional<output::OfficialLimits>& limits);
bool has_fresh_limit_percentage(const std::optional<output::ApiLimits>& limits);

// The experimental API figures when --api is on and the official figures carry no fresh
// percentage; absent (and no request, no cache touched) otherwise. Never throws.
std::optional<output::ApiLimits> read_optional_api_limits(
    const core::RunArgs& args, const std::optional<output::OfficialLimits>& official,
    std::int64_t now_epoch, const output::HttpGet& request = {});

// The calibrated figures of the windows in `need`, learned from the capture history under the
// home directory and the logs of the run's data directories, each window's current usage
// counted from its start in `starts`. Keeps the history bounded. Never throws. The read of
// the logs uses `usage_index` when given (see data::ReadOptions); `held` is what a dashboard
// keeps of its last calibration.
output::LimitCalibrations read_limit_calibrations(
    const core::RunArgs& args, output::CalibrationNeed need, const output::WindowStarts& starts,
    std::int64_t now_epoch, std::shared_ptr<data::UsageIndex> usage_index = nullptr,
    std::shared_ptr<output::HeldCalibration> held = nullptr);

// With --set-terminal-title, formats the title from --title-format and writes it to `out`
// when `out_is_terminal`. Control characters are dropped so the title cannot end early.
void maybe_set_terminal_title(const core::RunArgs& args, const output::UsageSnapshot& snapshot,
                              std::ostream& out, bool out_is_terminal);

// With --write-state, writes the state file (--state-file or the default location).
// Returns false after logging the warning "Failed to write state file: <error>".
bool maybe_write_state(const core::RunArgs& args, const output::UsageSnapshot& snapshot);

}  // namespace tallyhawk::cli
