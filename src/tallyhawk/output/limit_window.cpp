/*
 * Turns the source and confidence enums into the texts written in the snapshot JSON and back, and
 * serialises a limit window with its source. One table of confidence texts serves both directions,
 * so to_string and confidence_from stay inverse. A window's absent figures become null, and its
 * calibration goes through calibration_json.
 */
#include "tallyhawk/output/limit_window.h"

#include <array>
#include <utility>

#include "tallyhawk/output/limit_calibration.h"
#include "tallyhawk/output/usage_api.h"

namespace tallyhawk::output {

using utils::Json;

namespace {

// Both directions read this table. A Confidence value with no row here is written as "unknown",
// and its text is rejected by confidence_from.
constexpr std::array<std::pair<Confidence, std::string_view>, 5> CONFIDENCE_TEXTS{{
    {Confidence::local_estimate, "local_estimate"},
    {Confidence::official, "official"},
    {Confidence::experimental, "experimental"},
    {Confidence::unknown, "unknown"},
    {Confidence::calibrated, "calibrated"},
}};

template <typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

std::string_view to_string(SourceKind kind) {
    switch (kind) {
        case SourceKind::local_logs:
            // The local-logs text is also what the fallback after the switch returns for a value
            // outside the enum.
            return "claude_code_jsonl";
        case SourceKind::statusline:
            return "statusline";
        case SourceKind::usage_api:
            return API_KIND;
        case SourceKind::calibration:
            return "calibration";
    }
    return "claude_code_jsonl";
}

std::string_view to_string(Confidence confidence) {
    for (const auto& [value, text] : CONFIDENCE_TEXTS) {
        if (value == confidence) {
            return text;
        }
    }
    return "unknown";
}

std::optional<Confidence> confidence_from(std::string_view text) {
    for (const auto& [value, value_text] : CONFIDENCE_TEXTS) {
        if (value_text == text) {
            return value;
        }
    }
    return std::nullopt;
}

utils::Instant utc_instant_of_epoch(std::int64_t epoch_seconds) {
    // Whole seconds are scaled by a million, as Instant counts microseconds: 90 s becomes
    // 90,000,000.
    return utils::Instant{epoch_seconds * 1'000'000, 0};
}

Json to_json(const LimitSource& source) {
    Json json{{"kind", to_string(source.kind)}};
    if (source.measure) {
        json["measure"] = core::to_string(*source.measure);
    }
    if (source.samples) {
        json["samples"] = *source.samples;
    }
    return json;
}

Json to_json(const LimitWindow& window) {
    Json json{
        {"used_percentage", value_or_null(window.used_percentage)},
        {"tokens_used", value_or_null(window.tokens_used)},
        {"token_limit", value_or_null(window.token_limit)},
        {"resets_at", window.resets_at ? Json(utils::to_iso(*window.resets_at)) : Json()},
        {"resets_at_epoch", window.resets_at ? Json(window.resets_at->epoch_seconds()) : Json()},
        {"source", to_json(window.source)},
        {"confidence", to_string(window.confidence)}};
    // Unlike the other figures, this key is left out entirely rather than written as null.
    if (window.resets_at_confidence) {
        json["resets_at_confidence"] = to_string(*window.resets_at_confidence);
    }
    // The key is always present: null without a calibration.
    json["calibration"] = window.calibration ? calibration_json(*window.calibration) : Json();
    return json;
}

}  // namespace tallyhawk::output
