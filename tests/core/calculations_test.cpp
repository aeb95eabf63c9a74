/*
 * Tests BurnRateCalculator's token and cost rates and its projections to the end of a block, plus
 * calculate_hourly_burn_rate's share of each block's input and output tokens that falls in the
 * last hour. All times come from `at` on one fixed UTC day, and each block is built by
 * active_block or record so the expected numbers can be worked by hand.
 */
#include "tallyhawk/core/calculations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyhawk::core {
namespace {

using utils::Instant;

// 2025-06-20 at the given UTC wall time.
Instant at(int hour, int minute = 0, int second = 0) {
    return Instant::from_epoch_seconds(1750377600.0 + hour * 3600 + minute * 60 + second);
}

// An active block from 10:00 to 15:00. Its four token counts always add up to `tokens`: 3000
// splits as 1000, 1000, 500, 500.
SessionBlock active_block(Instant last_entry, std::int64_t tokens, double cost) {
    SessionBlock block;
    block.start_time = at(10);
    block.end_time = at(15);
    block.actual_end_time = last_entry;
    block.is_active = true;
    block.token_counts =
        TokenCounts{tokens / 3, tokens / 3, tokens / 6, tokens - tokens / 3 * 2 - tokens / 6};
    block.cost_usd = cost;
    return block;
}

TEST(BurnRateCalculator, RateAndProjectionOfAnActiveBlock) {
    const BurnRateCalculator calculator;
    // Elapsed time runs from the start to the last entry: 3000 tokens over 30 minutes is 100 per
    // minute, and $1.50 over half an hour is $3 an hour.
    const SessionBlock block = active_block(at(10, 30), 3000, 1.5);
    const auto rate = calculator.calculate_burn_rate(block);
    ASSERT_TRUE(rate.has_value());
    EXPECT_DOUBLE_EQ(rate->tokens_per_minute, 100.0);
    EXPECT_DOUBLE_EQ(rate->cost_per_hour, 3.0);

    // From 11:00 there are 240 minutes to the 15:00 end: 3000 + 100 × 240 = 27000 tokens, and
    // $1.50 + $3 × 4 = $13.50.
    const auto projection = calculator.project_block_usage(block, at(11));
    ASSERT_TRUE(projection.has_value());
    EXPECT_EQ(projection->projected_total_tokens, 27000);
    EXPECT_DOUBLE_EQ(projection->projected_total_cost, 13.5);
    EXPECT_EQ(projection->remaining_minutes, 240.0);
}

TEST(BurnRateCalculator, ProjectionTruncatesTokensAndMinutes) {
    const BurnRateCalculator calculator;
    const SessionBlock block = active_block(at(10, 30), 3000, 1.5);
    // 239.5 minutes left: 3,000 + 100 x 239.5 = 26,950; the minutes truncate to 239.
    const auto projection = calculator.project_block_usage(block, at(11, 0, 30));
    ASSERT_TRUE(projection.has_value());
    EXPECT_EQ(projection->projected_total_tokens, 26950);
    EXPECT_EQ(projection->remaining_minutes, 239.0);
    // 3,001 + 3,001 / 30 x 239.5 = 26,958.98: truncated, not rounded.
    const auto odd =
        calculator.project_block_usage(active_block(at(10, 30), 3001, 1.5), at(11, 0, 30));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->projected_total_tokens, 26958);
}

TEST(BurnRateCalculator, ARequestInTheFirstMinuteCountsAsOneMinute) {
    const BurnRateCalculator calculator;
    // The last entry is 20 seconds in but counts as one minute: 600 tokens per minute, and $0.60 ×
    // 60 = $36 an hour.
    const auto rate = calculator.calculate_burn_rate(active_block(at(10, 0, 20), 600, 0.6));
    ASSERT_TRUE(rate.has_value());
    EXPECT_DOUBLE_EQ(rate->tokens_per_minute, 600.0);
    EXPECT_DOUBLE_EQ(rate->cost_per_hour, 36.0);
}

TEST(BurnRateCalculator, NoRateOrProjectionWithoutActivityOrTime) {
    const BurnRateCalculator calculator;
    struct Case {
        const char* name;
        SessionBlock block;
        Instant now;
        bool has_rate;
    };
    SessionBlock inactive = active_block(at(10, 30), 3000, 1.5);
    inactive.is_active = false;
    // An inactive block or one with no tokens has no rate. A block whose end is at or before now
    // keeps its rate but gets no projection.
    const Case cases[] = {
        {"inactive", inactive, at(11), false},
        {"no tokens", active_block(at(10, 30), 0, 0.0), at(11), false},
        {"end passed", active_block(at(10, 30), 3000, 1.5), at(15), true},
        {"end long passed", active_block(at(10, 30), 3000, 1.5), at(18), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calculator.calculate_burn_rate(c.block).has_value(), c.has_rate);
        EXPECT_FALSE(calculator.project_block_usage(c.block, c.now).has_value());
    }
}

// A block whose input and output tokens make `tokens`; its cache tokens do not count.
SessionBlock record(Instant start, std::optional<Instant> actual_end, std::int64_t tokens,
                    bool active = false, bool gap = false) {
    // The block spans five hours from start. The fixed 777 and 888 cache counts are left out of
    // the expected rates.
    SessionBlock block;
    block.id = "block-" + utils::to_iso(start);
    block.start_time = start;
    block.end_time = start + std::chrono::hours(5);
    block.actual_end_time = actual_end;
    block.is_active = active;
    block.is_gap = gap;
    block.token_counts = TokenCounts{tokens / 2, tokens - tokens / 2, 777, 888};
    return block;
}

TEST(HourlyBurnRate, SharesOfTheLastHour) {
    struct Case {
        const char* name;
        std::vector<SessionBlock> blocks;
        Instant now;
        double expected;
    };
    // Each expected value is the tokens inside the hour before now, divided by 60. For example,
    // 9000 over 9:00–10:30 with 30 minutes inside 10:00–11:00 gives 3000 / 60 = 50. In the last
    // case, 9000 × 60 / 90 = 6000 plus 6000 gives 200.
    const Case cases[] = {
        {"empty", {}, at(11), 0.0},
        {"completed block overlapping by half an hour",
         {record(at(9), at(10, 30), 9000)},
         at(11),
         50.0},
        {"active block counts up to now",
         {record(at(10), at(10, 5), 6000, true)},
         at(10, 30),
         100.0},
        {"block ended before the hour", {record(at(5), at(9, 59), 9000)}, at(11), 0.0},
        {"gap block", {record(at(10), std::nullopt, 9000, false, true)}, at(11), 0.0},
        {"missing actual end runs to now", {record(at(9), std::nullopt, 12000)}, at(11), 100.0},
        {"offsets are honoured",
         {record(at(9).with_offset(7200), at(10, 30).with_offset(7200), 9000)},
         at(11),
         50.0},
        {"sum over blocks",
         {record(at(9), at(10, 30), 9000), record(at(10), std::nullopt, 6000, true)},
         at(10, 30),
         (9000.0 * 60 / 90 + 6000) / 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(calculate_hourly_burn_rate(c.blocks, c.now), c.expected);
    }
}

}  // namespace
}  // namespace tallyhawk::core
