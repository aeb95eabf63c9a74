#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/core/plans.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::core {

struct P90Config {
    std::vector<std::int64_t> common_limits;
    double limit_threshold = 0.0;
    std::int64_t default_min_limit = 0;
    std::int64_t cache_ttl_seconds = 0;
};

// COMMON_TOKEN_LIMITS, LIMIT_DETECTION_THRESHOLD, DEFAULT_TOKEN_LIMIT, one hour.
P90Config default_p90_config();

// The 90th percentile by the exclusive quantile method (ten intervals, ninth cut point)
// of `sorted_values` (ascending). Throws std::invalid_argument for fewer than two values.
double exclusive_p90(std::span<const std::int64_t> sorted_values);

// Estimates a personal token limit from the input and output tokens of past blocks.
class P90Calculator {
  public:
    explicit P90Calculator(P90Config config = default_p90_config());

    // nullopt without blocks. With `use_cache`, a result for the same calculator, time
    // bucket of `now` (default: the clock) and block figures is reused.
    // Throws std::invalid_argument when exactly one block qualifies.
    std::optional<std::int64_t> calculate_p90_limit(std::span<const SessionBlock> blocks,
                                                    bool use_cache = true,
                                                    std::optional<utils::Instant> now = {}) const;

    const P90Config& config() const { return m_config; }

    // How many results all calculators have computed rather than reused: the remembered
    // result gives the same figure, so only this count shows that it was reused.
    static std::uint64_t computations();

  private:
    P90Config m_config;
    std::uint64_t m_identity;  // distinguishes calculators in the remembered result
};

}  // namespace tallyhawk::core
