#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/data/analysis.h"
#include "tallyhawk/output/limit_calibration.h"
#include "tallyhawk/output/limit_window.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::output {

inline constexpr std::string_view SNAPSHOT_SCHEMA_VERSION = "1.0";

// Pace is "on track" while usage stays within this many points of the elapsed share.
inline constexpr double PACE_TOLERANCE = 10.0;
inline constexpr std::int64_t FIVE_HOUR_WINDOW_SECONDS = 18000;

// Status codes; they are also the exit codes of the one-shot mode.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_NEAR_LIMIT = 10;
inline constexpr int STATUS_LIMIT_HIT = 11;
inline constexpr int STATUS_NO_ACTIVE_SESSION = 20;

// The snapshot's status; its code is also the exit code of the one-shot mode: ok 0,
// near_limit 10, limit_hit 11, no_active_session and indeterminate (an active block but no
// percentage) 20.
enum class SnapshotStatus { ok, near_limit, limit_hit, no_active_session, indeterminate };
std::string_view to_string(SnapshotStatus status);
int status_code(SnapshotStatus status);

// "on track", "slow down", "speed up", "unknown".
enum class PaceLabel { on_track, slow_down, speed_up, unknown };
std::string_view to_string(PaceLabel label);

// What the run-out time extrapolates: "burn_rate_tokens_per_minute" (no active block),
// "input_output_tokens_per_minute" (the active block), "used_percentage_per_minute" (a
// percentage from outside the logs).
enum class ForecastBasis {
    burn_rate_tokens_per_minute,
    input_output_tokens_per_minute,
    used_percentage_per_minute
};
std::string_view to_string(ForecastBasis basis);

struct PlanInfo {
    std::string name;
    std::string display_name;
    Confidence confidence = Confidence::unknown;
    bool unverified = false;
    std::optional<std::string> guidance;
};

struct TokenTotals {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;

    std::int64_t total_tokens() const;  // the four, saturating
};

// One model family's share of the active block's input and output tokens.
struct ModelShare {
    std::string family;  // "sonnet", "opus", "haiku" or "other"
    double percentage = 0.0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double cost_usd = 0.0;
};

// The active block as the logs tell it (all zero and absent without one).
struct LocalUsage {
    bool is_active = false;
    std::optional<utils::Instant> session_start;
    std::optional<utils::Instant> session_end;
    TokenTotals tokens;
    double cost_usd = 0.0;
    std::int64_t sent_messages = 0;
    std::optional<double> burn_rate_tokens_per_minute;
    std::optional<double> burn_rate_cost_per_hour;
    std::vector<ModelShare> model_distribution;
};

// Every block but the gaps, summed.
struct LocalHistory {
    std::int64_t total_tokens = 0;
    double total_cost_usd = 0.0;
};

// Usage against the elapsed share of the five-hour window.
struct Pace {
    PaceLabel label = PaceLabel::unknown;
    std::optional<double> used_percentage;
    std::optional<double> elapsed_percentage;
    std::optional<utils::Instant> resets_at;
    LimitSource source;
    Confidence confidence = Confidence::unknown;
};

// When the five-hour allowance runs out at the present rate.
struct Forecast {
    std::optional<utils::Instant> exhausted_at;
    std::optional<std::int64_t> tokens_remaining;
    std::optional<double> minutes_remaining;
    ForecastBasis basis = ForecastBasis::burn_rate_tokens_per_minute;
    Confidence confidence = Confidence::unknown;
    std::optional<std::string> display;  // "Today 14:05 (estimated)", "limit hit"
    // The limit is already reached: no run-out time, nothing left, display "limit hit".
    bool limit_reached = false;
};

// The versioned snapshot of the usage state. Its JSON form (to_json, keys documented in
// README.md) is what --once --output json prints and the state file holds.
struct UsageSnapshot {
    utils::Instant generated_at;
    std::string tool_version;
    std::vector<std::string> data_paths;
    Confidence confidence = Confidence::local_estimate;  // of the headline figure
    bool stale = false;
    std::string plan;
    PlanInfo plan_info;
    LimitWindow five_hour;
    LimitWindow seven_day;
    LocalUsage local;
    LocalHistory local_history;
    Pace pace;
    Forecast forecast;
    SnapshotStatus status = SnapshotStatus::no_active_session;
};

// The ordered JSON document of the snapshot: "schema_version", "generated_at", "tool",
// "source", "confidence", "stale", "plan", "plan_info", "limits", "local", "local_history",
// "pace", "forecast", "status". Absent values are null; counts are whole numbers, shares and
// amounts real ones.
utils::Json to_json(const UsageSnapshot& snapshot);

// What the snapshot takes from the run's options.
struct SnapshotOptions {
    std::string plan;                     // "" counts as "custom"
    std::vector<std::string> data_paths;  // the data directories the run reads
};

// Builds the snapshot from one analysis result. `token_limit` <= 0 means no limit is known. Fresh
// official figures replace the local estimate; API figures are used only when official ones
// gave no percentage; a window left without either takes its calibrated percentage when
// `calibrations` has one, and a captured five-hour reset time still ahead keeps the window's
// reset even when the capture is stale. Each window carries its calibration (or none).
// `now` defaults to the system clock. Pure: no I/O.
UsageSnapshot build_snapshot(const data::AnalysisResult& data, const SnapshotOptions& options,
                             std::int64_t token_limit,
                             const std::optional<OfficialLimits>& official = std::nullopt,
                             const std::optional<ApiLimits>& api_limits = std::nullopt,
                             std::optional<utils::Instant> now = std::nullopt,
                             const LimitCalibrations& calibrations = {});

// The snapshot's status code.
int snapshot_status_code(const UsageSnapshot& snapshot);

// Whole seconds since the epoch of an ISO 8601 date-time in the forms of
// utils::iso_forms::RESET_TIME (fraction dropped; a text without offset counts as UTC);
// absent for an empty or unparsable text.
std::optional<std::int64_t> iso_to_epoch(std::string_view text);

// "Today 14:05 (estimated)", "Tomorrow 00:30 (estimated)" or "2025-01-18 09:15 (estimated)",
// comparing the UTC calendar dates of `exhaustion` and `now`.
std::string forecast_display(const utils::Instant& exhaustion, const utils::Instant& now);

}  // namespace tallyhawk::output
