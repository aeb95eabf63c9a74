/*
 * Estimates a token limit from past session blocks as the 90th percentile of their
 * input-plus-output tokens. It reads only completed blocks, and when any of them come close to one
 * of the configured common limits, only those. calculate_p90_limit reduces the blocks to small
 * figures. It then either computes directly or goes through one process-wide memory slot keyed by
 * calculator identity, a clock bucket of cache_ttl_seconds and the exact figures. A global counter
 * records how many computations actually ran.
 */
#include "tallyhawk/core/p90_calculator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tallyhawk::core {

namespace {

// The figures of one block that the estimate reads.
struct BlockFigures {
    bool is_gap = false;
    bool is_active = false;
    // Filled from input_output_tokens, so cache tokens never count toward the estimate.
    std::int64_t total_tokens = 0;

    friend bool operator==(const BlockFigures&, const BlockFigures&) = default;
};

struct RememberedResult {
    // Identity of the calculator that stored the result, so a calculator with another config never
    // reads it.
    std::uint64_t calculator = 0;
    std::int64_t bucket = 0;
    std::vector<BlockFigures> figures;
    std::int64_t result = 0;
};

// One slot shared by all calculators; a new result replaces the old one.
struct Memory {
    std::mutex mutex;
    std::optional<RememberedResult> slot;
};

Memory& memory() {
    static Memory instance;
    return instance;
}

std::atomic<std::uint64_t>& computation_count() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::vector<BlockFigures> figures_of_all(std::span<const SessionBlock> blocks) {
    std::vector<BlockFigures> figures;
    figures.reserve(blocks.size());
    for (const SessionBlock& block : blocks) {
        figures.push_back({block.is_gap, block.is_active, block.input_output_tokens()});
    }
    return figures;
}

// Compared as doubles: with a limit of 1000 and a threshold of 0.9, a block of 900 tokens counts
// as a hit.
bool hit_a_limit(std::int64_t tokens, const P90Config& config) {
    return std::any_of(config.common_limits.begin(), config.common_limits.end(),
                       [&](std::int64_t limit) {
                           return static_cast<double>(tokens) >=
                                  static_cast<double>(limit) * config.limit_threshold;
                       });
}

std::int64_t compute(const std::vector<BlockFigures>& figures, const P90Config& config) {
    ++computation_count();
    std::vector<std::int64_t> completed;
    std::vector<std::int64_t> hits;
    for (const auto& block : figures) {
        if (block.is_gap || block.is_active || block.total_tokens <= 0) {
            continue;
        }
        completed.push_back(block.total_tokens);
        if (hit_a_limit(block.total_tokens, config)) {
            hits.push_back(block.total_tokens);
        }
    }
    // A reference to whichever list is chosen, sorted in place. The result is truncated toward
    // zero and is never below default_min_limit.
    std::vector<std::int64_t>& values = hits.empty() ? completed : hits;
    if (values.empty()) {
        return config.default_min_limit;
    }
    std::sort(values.begin(), values.end());
    const double q = exclusive_p90(values);
    return std::max(static_cast<std::int64_t>(std::trunc(q)), config.default_min_limit);
}

}  // namespace

P90Config default_p90_config() {
    return P90Config{{COMMON_TOKEN_LIMITS.begin(), COMMON_TOKEN_LIMITS.end()},
                     LIMIT_DETECTION_THRESHOLD,
                     DEFAULT_TOKEN_LIMIT,
                     3600};
}

// The rank 0.9·(n+1) is split into a whole part j and tenths delta, with j clamped into 1..n-1, so
// the result can lie beyond the largest value. For 10, 20, 30, 40: m is 5, j is 3 and delta is 15,
// giving (30·-5 + 40·15)/10 = 45.
double exclusive_p90(std::span<const std::int64_t> sorted_values) {
    const auto n = static_cast<std::int64_t>(sorted_values.size());
    if (n < 2) {
        throw std::invalid_argument(
            "at least two data points are needed to estimate the 90th percentile");
    }
    const std::int64_t m = n + 1;
    const std::int64_t j = std::clamp<std::int64_t>((9 * m) / 10, 1, n - 1);
    const std::int64_t delta = 9 * m - 10 * j;
    const auto x = [&](std::int64_t index) {
        return static_cast<double>(sorted_values[static_cast<std::size_t>(index - 1)]);
    };
    return (x(j) * static_cast<double>(10 - delta) + x(j + 1) * static_cast<double>(delta)) / 10.0;
}

std::uint64_t P90Calculator::computations() {
    return computation_count().load();
}

P90Calculator::P90Calculator(P90Config config)
    : m_config(std::move(config)), m_identity(next_identity()) {}

std::optional<std::int64_t> P90Calculator::calculate_p90_limit(
    std::span<const SessionBlock> blocks, bool use_cache, std::optional<utils::Instant> now) const {
    if (blocks.empty()) {
        return std::nullopt;
    }
    std::vector<BlockFigures> figures = figures_of_all(blocks);
    // Without the cache the slot is neither read nor written.
    if (!use_cache) {
        return compute(figures, m_config);
    }
    const std::int64_t seconds = (now ? *now : utils::now_utc()).epoch_seconds();
    const std::int64_t ttl = std::max<std::int64_t>(m_config.cache_ttl_seconds, 1);
    // Floor division: with a TTL of 3600, second 7199 is bucket 1 and second -1 is bucket -1. A
    // stored result therefore lapses at the next bucket edge, not one TTL after it was made.
    const std::int64_t bucket = seconds / ttl - (seconds % ttl < 0 ? 1 : 0);
    {
        std::lock_guard lock(memory().mutex);
        const auto& slot = memory().slot;
        if (slot && slot->calculator == m_identity && slot->bucket == bucket &&
            slot->figures == figures) {
            return slot->result;
        }
    }
    // The lock is not held while computing, so two callers may compute at once. The later store
    // wins and replaces any result of another calculator.
    const std::int64_t result = compute(figures, m_config);
    std::lock_guard lock(memory().mutex);
    memory().slot = RememberedResult{m_identity, bucket, std::move(figures), result};
    return result;
}

}  // namespace tallyhawk::core
