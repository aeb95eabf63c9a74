/*
 * Computes per-block burn rates and end-of-window projections, plus an hourly rate that spreads
 * each block's tokens evenly over its span and sums the share falling in the last hour. Every
 * function is stateless. Instant differences count microseconds and are turned into minutes
 * through kMicrosPerMinute.
 */
#include "tallyhawk/core/calculations.h"

#include <algorithm>
#include <cmath>

namespace tallyhawk::core {

namespace {

using utils::Instant;

constexpr double kMicrosPerMinute = 60e6;

double minutes_between(const Instant& from, const Instant& to) {
    return static_cast<double>((to - from).count()) / kMicrosPerMinute;
}

// The share of a block's tokens spent between `window_start` and `now`.
double share_in_window(const SessionBlock& block, const Instant& window_start, const Instant& now) {
    if (block.is_gap) {
        return 0.0;
    }
    // An inactive block with no recorded end is treated as running up to now.
    const Instant end = block.is_active ? now : block.actual_end_time.value_or(now);
    if (end < window_start) {
        return 0.0;
    }
    const Instant overlap_start = std::max(block.start_time, window_start);
    const Instant overlap_end = std::min(end, now);
    if (overlap_end <= overlap_start) {
        return 0.0;
    }
    // Example: an ended block from 10:00 to 11:00 with 600 tokens, now 11:30 and window from
    // 10:30, overlaps 30 of its 60 minutes and contributes 300.
    const double block_minutes = minutes_between(block.start_time, end);
    if (block_minutes <= 0.0) {
        return 0.0;
    }
    return static_cast<double>(block.input_output_tokens()) *
           minutes_between(overlap_start, overlap_end) / block_minutes;
}

}  // namespace

std::optional<BurnRate> BurnRateCalculator::burn_rate_of(bool is_active, double duration_minutes,
                                                         std::int64_t total_tokens,
                                                         double cost_usd) {
    // Blocks shorter than one minute give no rate, so the per-minute division below never divides
    // by less than one.
    if (!is_active || duration_minutes < 1.0 || total_tokens == 0) {
        return std::nullopt;
    }
    const double tokens_per_minute = static_cast<double>(total_tokens) / duration_minutes;
    const double cost_per_hour = duration_minutes > 0 ? cost_usd / duration_minutes * 60 : 0.0;
    return BurnRate{tokens_per_minute, cost_per_hour};
}

std::optional<UsageProjection> BurnRateCalculator::projection_of(const BurnRate& rate,
                                                                 std::int64_t current_tokens,
                                                                 double current_cost,
                                                                 const Instant& end_time,
                                                                 const Instant& now) {
    const auto remaining = end_time - now;
    if (remaining.count() <= 0) {
        return std::nullopt;
    }
    const double remaining_minutes = static_cast<double>(remaining.count()) / kMicrosPerMinute;
    const double remaining_hours = remaining_minutes / 60;
    UsageProjection projection;
    // Truncation drops the fraction: 1000 tokens at 12.5 per minute with 10.4 minutes left project
    // 1130, and remaining_minutes becomes 10.
    projection.projected_total_tokens = static_cast<std::int64_t>(std::trunc(
        static_cast<double>(current_tokens) + rate.tokens_per_minute * remaining_minutes));
    projection.projected_total_cost = current_cost + rate.cost_per_hour * remaining_hours;
    projection.remaining_minutes = std::trunc(remaining_minutes);
    return projection;
}

double calculate_hourly_burn_rate(std::span<const SessionBlock> blocks,
                                  const Instant& current_time) {
    const Instant one_hour_ago = current_time - std::chrono::hours(1);
    double tokens = 0.0;
    for (const SessionBlock& block : blocks) {
        tokens += share_in_window(block, one_hour_ago, current_time);
    }
    // The hour's token total divided by 60 gives tokens per minute; 1200 tokens in the hour give
    // 20.
    return tokens > 0.0 ? tokens / 60.0 : 0.0;
}

}  // namespace tallyhawk::core
