#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/output/limit_calibration.h"
#include "tallyhawk/output/statusline.h"
#include "tallyhawk/output/usage_api.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::core {
struct RunArgs;
}

namespace tallyhawk::output {

// The versioned snapshot of the usage state and one of its limit windows. Both are ordered
// records ready to be written as JSON; their keys are documented in README.md.
using UsageSnapshot = utils::Json;
using LimitWindow = utils::Json;

inline constexpr std::string_view SNAPSHOT_SCHEMA_VERSION = "1.0";

// Where a figure comes from.
inline constexpr std::string_view LOCAL_SOURCE_KIND = "claude_code_jsonl";
inline constexpr std::string_view STATUSLINE_SOURCE_KIND = "statusline";
inline constexpr std::string_view API_SOURCE_KIND = API_KIND;
inline constexpr std::string_view CALIBRATION_SOURCE_KIND = "calibration";

// How far a figure can be trusted.
inline constexpr std::string_view CONFIDENCE_LOCAL = "local_estimate";
inline constexpr std::string_view CONFIDENCE_OFFICIAL = "official";
inline constexpr std::string_view CONFIDENCE_EXPERIMENTAL = "experimental";
inline constexpr std::string_view CONFIDENCE_UNKNOWN = "unknown";
inline constexpr std::string_view CONFIDENCE_CALIBRATED = "calibrated";

// Pace is "on track" while usage stays within this many points of the elapsed share.
inline constexpr double PACE_TOLERANCE = 10.0;
inline constexpr std::int64_t FIVE_HOUR_WINDOW_SECONDS = 18000;

// Status codes; they are also the exit codes of the one-shot mode.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_NEAR_LIMIT = 10;
inline constexpr int STATUS_LIMIT_HIT = 11;
inline constexpr int STATUS_NO_ACTIVE_SESSION = 20;

// Builds the snapshot from one analysis result (an AnalysisResult record; null or a record
// without blocks means no blocks). Reads `plan`, `data_paths` and `data_path` of `args`.
// `token_limit` <= 0 means no limit is known. Fresh official figures replace the local
// estimate; API figures are used only when official ones gave no percentage; a window left
// without either takes its calibrated percentage when `calibrations` has one, and a captured
// five-hour reset time still ahead keeps the window's reset even when the capture is stale.
// Each window carries its calibration (or null). `now` defaults to the system clock. Pure:
// no I/O, never throws on missing or mistyped keys.
UsageSnapshot build_snapshot(const utils::Json& data, const core::RunArgs& args,
                             std::int64_t token_limit,
                             const std::optional<OfficialLimits>& official = std::nullopt,
                             const std::optional<ApiLimits>& api_limits = std::nullopt,
                             std::optional<utils::Instant> now = std::nullopt,
                             const LimitCalibrations& calibrations = {});

// The snapshot's status code (status.code), or STATUS_NO_ACTIVE_SESSION when missing.
int snapshot_status_code(const UsageSnapshot& snapshot);

// Whole seconds since the epoch of an ISO 8601 date-time in the forms of
// utils::iso_forms::RESET_TIME (fraction dropped; a text without offset counts as UTC);
// absent for an empty or unparsable text.
std::optional<std::int64_t> iso_to_epoch(std::string_view text);

// "Today 14:05 (estimated)", "Tomorrow 00:30 (estimated)" or "2025-01-18 09:15 (estimated)",
// comparing the UTC calendar dates of `exhaustion` and `now`.
std::string forecast_display(const utils::Instant& exhaustion, const utils::Instant& now);

}  // namespace tallyhawk::output
