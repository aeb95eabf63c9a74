#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tallyhawk/core/calibration.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

// One limit window of the snapshot (five hours or seven days) and the closed sets that say
// where its figures come from and how far they can be trusted.

namespace tallyhawk::output {

// Where a figure comes from: "claude_code_jsonl", "statusline", "anthropic_oauth_usage_api",
// "calibration".
enum class SourceKind { local_logs, statusline, usage_api, calibration };
std::string_view to_string(SourceKind kind);

// How far a figure can be trusted: "local_estimate", "official", "experimental", "unknown",
// "calibrated".
enum class Confidence { local_estimate, official, experimental, unknown, calibrated };
std::string_view to_string(Confidence confidence);
// The confidence written as `text`; absent for a text outside the set.
std::optional<Confidence> confidence_from(std::string_view text);

// A figure's source; a calibrated one also names the measure and the samples behind its budget.
struct LimitSource {
    SourceKind kind = SourceKind::local_logs;
    std::optional<core::CalibrationMeasure> measure;
    std::optional<std::size_t> samples;

    friend bool operator==(const LimitSource&, const LimitSource&) = default;
};

struct LimitWindow {
    std::optional<double> used_percentage;
    std::optional<std::int64_t> tokens_used;
    std::optional<std::int64_t> token_limit;  // above 0
    std::optional<utils::Instant> resets_at;  // shown in its own offset
    LimitSource source;
    Confidence confidence = Confidence::unknown;
    // Set when the reset time is surer than the percentage (a captured official reset time
    // still ahead, kept while the percentage beside it went stale).
    std::optional<Confidence> resets_at_confidence;
    std::optional<core::Calibration> calibration;

    // The figures are the plan estimate from the logs (no status line, usage API or
    // calibration stands behind them).
    bool is_local() const { return source.kind == SourceKind::local_logs; }
};

// {"kind": ...} with "measure" and "samples" when the source names them.
utils::Json to_json(const LimitSource& source);

// {"used_percentage", "tokens_used", "token_limit", "resets_at", "resets_at_epoch", "source",
// "confidence", ["resets_at_confidence",] "calibration"}: absent figures are null, the
// reset-time confidence is left out when there is none, and the calibration is
// calibration_json or null.
utils::Json to_json(const LimitWindow& window);

// The moment `epoch_seconds` whole seconds after the epoch, shown in UTC (how the status
// line and the usage API give reset times).
utils::Instant utc_instant_of_epoch(std::int64_t epoch_seconds);

}  // namespace tallyhawk::output
