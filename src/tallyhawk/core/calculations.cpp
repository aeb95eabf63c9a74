#include "tallyhawk/core/calculations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::core {

namespace {

using utils::Instant;
using utils::Json;

constexpr double kMicrosPerMinute = 60e6;

double minutes_between(const Instant& from, const Instant& to) {
    return static_cast<double>((to - from).count()) / kMicrosPerMinute;
}

std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Reads one of a block's times. Missing or empty: nullopt without a word. A value that
// does not parse is logged and reported, and also gives nullopt.
class BlockTimeReader {
  public:
    std::optional<Instant> read(const Json& block, const char* key, const char* kind) const {
        const auto it = block.find(key);
        if (it == block.end() || it->is_null() || (it->is_string() && it->empty())) {
            return std::nullopt;
        }
        try {
            if (!it->is_string()) {
                throw std::invalid_argument("expected text, got " + std::string(it->type_name()));
            }
            const auto& text = it->get_ref<const std::string&>();
            const auto parsed = m_handler.parse_timestamp(text);
            if (!parsed) {
                throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
            }
            return m_handler.ensure_utc(*parsed);
        } catch (const std::exception& error) {
            report(block, *it, kind, error);
            return std::nullopt;
        }
    }

  private:
    static void report(const Json& block, const Json& value, const std::string& kind,
                       const std::exception& error) {
        const std::string text = text_of(value);
        utils::Logger("tallyhawk.core.calculations")
            .debug("Failed to parse " + kind + " '" + text + "': " + error.what());
        Json context = Json::object();
        context[kind + "_str"] = text;
        const auto id = block.find("id");
        context["block_id"] = id == block.end() ? Json(nullptr) : *id;
        utils::report_error(error, "burn_rate_calculator", "timestamp_error", context);
    }

    utils::TimezoneHandler m_handler{"UTC"};
};

bool flag(const Json& block, const char* key) {
    const auto it = block.find(key);
    return it != block.end() && it->is_boolean() && it->get<bool>();
}

double total_tokens_of(const Json& block) {
    const auto it = block.find("totalTokens");
    return it != block.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The share of a block's tokens spent between `window_start` and `now`.
double share_in_window(const Json& block, const BlockTimeReader& reader,
                       const Instant& window_start, const Instant& now) {
    if (!block.is_object()) {
        return 0.0;
    }
    const auto start = reader.read(block, "startTime", "start_time");
    if (!start || flag(block, "isGap")) {
        return 0.0;
    }
    Instant end = now;
    if (!flag(block, "isActive")) {
        end = reader.read(block, "actualEndTime", "actual_end_time").value_or(now);
    }
    if (end < window_start) {
        return 0.0;
    }
    const Instant overlap_start = std::max(*start, window_start);
    const Instant overlap_end = std::min(end, now);
    if (overlap_end <= overlap_start) {
        return 0.0;
    }
    const double block_minutes = minutes_between(*start, end);
    if (block_minutes <= 0.0) {
        return 0.0;
    }
    return total_tokens_of(block) * minutes_between(overlap_start, overlap_end) / block_minutes;
}

}  // namespace

std::optional<BurnRate> BurnRateCalculator::burn_rate_of(bool is_active, double duration_minutes,
                                                         std::int64_t total_tokens,
                                                         double cost_usd) {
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
    projection.projected_total_tokens = static_cast<std::int64_t>(std::trunc(
        static_cast<double>(current_tokens) + rate.tokens_per_minute * remaining_minutes));
    projection.projected_total_cost = current_cost + rate.cost_per_hour * remaining_hours;
    projection.remaining_minutes = std::trunc(remaining_minutes);
    return projection;
}

double calculate_hourly_burn_rate(const Json& blocks, const Instant& current_time) {
    if (!blocks.is_array() || blocks.empty()) {
        return 0.0;
    }
    const Instant one_hour_ago = current_time - std::chrono::hours(1);
    const BlockTimeReader reader;
    double tokens = 0.0;
    for (const Json& block : blocks) {
        tokens += share_in_window(block, reader, one_hour_ago, current_time);
    }
    return tokens > 0.0 ? tokens / 60.0 : 0.0;
}

}  // namespace tallyhawk::core
