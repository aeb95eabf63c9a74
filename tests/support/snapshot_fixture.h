/*
 * Builds a usage snapshot whose five-hour window carries the given percentage, confidence and
 * optional token figures, with every other field left at its default.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "tallyhawk/output/snapshot.h"

namespace tallyhawk::testing {

// A snapshot whose five-hour window holds these figures.
inline output::UsageSnapshot five_hour_snapshot(
    std::optional<double> percentage, output::Confidence confidence, bool stale = false,
    std::optional<std::int64_t> tokens_used = std::nullopt,
    std::optional<std::int64_t> token_limit = std::nullopt) {
    output::UsageSnapshot snapshot;
    snapshot.stale = stale;
    snapshot.five_hour.used_percentage = percentage;
    snapshot.five_hour.confidence = confidence;
    snapshot.five_hour.tokens_used = tokens_used;
    snapshot.five_hour.token_limit = token_limit;
    return snapshot;
}

}  // namespace tallyhawk::testing
