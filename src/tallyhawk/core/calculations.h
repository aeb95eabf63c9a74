#pragma once

#include <concepts>
#include <optional>
#include <span>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::core {

// What BurnRateCalculator reads from a block; SessionBlock satisfies it.
template <class Block>
concept BlockLike = requires(const Block& block) {
    { block.is_active } -> std::convertible_to<bool>;
    { block.duration_minutes() } -> std::convertible_to<double>;
    { block.token_counts } -> std::convertible_to<TokenCounts>;
    { block.cost_usd } -> std::convertible_to<double>;
    { block.end_time } -> std::convertible_to<utils::Instant>;
};

// Burn rate and end-of-window projection of one active block. Stateless.
class BurnRateCalculator {
  public:
    // Average since the window start up to the last request; nullopt for an inactive
    // block or one without tokens.
    template <BlockLike Block>
    std::optional<BurnRate> calculate_burn_rate(const Block& block) const {
        return burn_rate_of(block.is_active, block.duration_minutes(),
                            block.token_counts.total_tokens(), block.cost_usd);
    }

    // Totals extrapolated to the block's end; nullopt without a burn rate or once the
    // end has passed at `now` (default: the clock).
    template <BlockLike Block>
    std::optional<UsageProjection> project_block_usage(
        const Block& block, std::optional<utils::Instant> now = {}) const {
        const auto rate = calculate_burn_rate(block);
        if (!rate) {
            return std::nullopt;
        }
        return projection_of(*rate, block.token_counts.total_tokens(), block.cost_usd,
                             block.end_time, now ? *now : utils::now_utc());
    }

    static std::optional<BurnRate> burn_rate_of(bool is_active, double duration_minutes,
                                                std::int64_t total_tokens, double cost_usd);
    static std::optional<UsageProjection> projection_of(const BurnRate& rate,
                                                        std::int64_t current_tokens,
                                                        double current_cost,
                                                        const utils::Instant& end_time,
                                                        const utils::Instant& now);
};

// Tokens per minute over the hour before `current_time`, across `blocks`, each block's input
// and output tokens spread evenly over its span (up to now while active, else to its last
// entry). Gaps contribute nothing.
double calculate_hourly_burn_rate(std::span<const SessionBlock> blocks,
                                  const utils::Instant& current_time);

}  // namespace tallyhawk::core
