/*
 * Tests the P90 limit. exclusive_p90 takes the exclusive 0.9 quantile of token totals, and
 * P90Calculator keeps completed, non-gap blocks with tokens. It prefers those that reach a hit
 * threshold of a configured limit and raises the result to a minimum. The calculator also
 * remembers its result per calculator, time bucket and token figures, and the static
 * computations() counter lets the last tests tell reuse from recomputation.
 */
#include "tallyhawk/core/p90_calculator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tallyhawk::core {
namespace {

using utils::Instant;
using Blocks = std::vector<SessionBlock>;

// Input and output tokens count toward the limit; cache tokens do not.
SessionBlock block(std::int64_t tokens, bool active = false, bool gap = false) {
    SessionBlock block;
    block.is_gap = gap;
    block.is_active = active;
    // Output takes the rest, so input plus output equals `tokens` even when it is not a multiple
    // of 4.
    block.token_counts.input_tokens = tokens / 4;
    block.token_counts.output_tokens = tokens - tokens / 4;
    block.token_counts.cache_read_tokens = 1'000'000;
    return block;
}

Blocks completed_blocks(const std::vector<std::int64_t>& totals) {
    Blocks blocks;
    for (auto tokens : totals) {
        blocks.push_back(block(tokens));
    }
    return blocks;
}

// A fixed instant, so bucketed results depend only on each test's own inputs.
const Instant kNow = Instant::from_epoch_seconds(1750000000);

TEST(ExclusiveP90, InterpolatesAndExtrapolatesLikeTheExclusiveQuantile) {
    struct Case {
        std::vector<std::int64_t> values;
        double expected;
    };
    // The rank is 0.9 × (n + 1) in the sorted values, so n = 10 gives 9.9, between 9 and 20. n = 2
    // gives 2.7, past the end, so the line through the last two values is extended: 20 + 0.7 × 10
    // = 27. Whole ranks, such as 9 for n = 9 and 18 for n = 19, return that value itself and
    // ignore the outlier.
    const Case cases[] = {
        {{10, 20}, 20 + 0.7 * 10},                                                   // n = 2
        {{10, 20, 40}, 40 + 0.6 * 20},                                               // n = 3
        {{1, 2, 3, 4, 10}, 10 + 0.4 * 6},                                            // n = 5
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},                                            // n = 9
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 20}, 0.1 * 9 + 0.9 * 20},                       // n = 10
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 190}, 18},  // n = 19
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.size());
        EXPECT_DOUBLE_EQ(exclusive_p90(c.values), c.expected);
    }
}

TEST(ExclusiveP90, NeedsTwoValues) {
    const std::vector<std::int64_t> one{5};
    EXPECT_THROW(exclusive_p90(one), std::invalid_argument);
    EXPECT_THROW(exclusive_p90({}), std::invalid_argument);
}

TEST(P90Calculator, ChoosesHitsThenCompletedBlocksThenTheMinimum) {
    struct Case {
        const char* name;
        Blocks blocks;
        std::optional<std::int64_t> expected;
    };
    // The default cases imply a limit of 19,000, a hit threshold of 0.95 × 19,000 = 18,050 and a
    // minimum of 19,000. When there are hits, only they feed the quantile: {20000, 30000} gives
    // 30000 + 0.7 × 10000 = 37,000. Without hits, {5000, 8000} gives 10,100, raised to 19,000. No
    // qualifying block also gives 19,000, and only an empty list gives none.
    const Case cases[] = {
        {"empty", Blocks{}, std::nullopt},
        // 18,049 is just below 19,000 x 0.95, 18,050 counts as a hit.
        {"threshold", completed_blocks({18049, 18050, 30000}),
         static_cast<std::int64_t>(30000 + 0.7 * 11950)},
        {"hits beat higher non-hits are excluded", completed_blocks({1000, 20000, 30000, 5000}),
         37000},
        {"no hits uses all completed, raised to minimum", completed_blocks({5000, 8000}), 19000},
        {"no hits above minimum", completed_blocks({10000, 18000}),
         static_cast<std::int64_t>(18000 + 0.7 * 8000)},
        {"active, gap and empty blocks ignored",
         Blocks{block(90000, true), block(0, false, true), block(0), block(20000), block(30000)},
         37000},
        {"nothing qualifies", Blocks{block(90000, true), block(0, false, true)}, 19000},
        {"blocks without tokens", Blocks{SessionBlock{}, SessionBlock{}}, 19000},
    };
    const P90Calculator calculator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calculator.calculate_p90_limit(c.blocks, false, kNow), c.expected);
    }
}

TEST(P90Calculator, OneQualifyingBlockFails) {
    const P90Calculator calculator;
    // A single qualifying block reaches exclusive_p90 with one value, which throws whether or not
    // the remembered result may be used.
    const Blocks blocks{block(25000), block(100, true)};
    EXPECT_THROW(calculator.calculate_p90_limit(blocks, false, kNow), std::invalid_argument);
    EXPECT_THROW(calculator.calculate_p90_limit(blocks, true, kNow), std::invalid_argument);
}

TEST(P90Calculator, CustomConfiguration) {
    const P90Calculator calculator(P90Config{{1000}, 0.5, 100, 60});
    // Both blocks reach 500, so both are hits: 900 + 0.7 * 300.
    EXPECT_EQ(calculator.calculate_p90_limit(completed_blocks({600, 900}), false, kNow), 1110);
}

TEST(P90Calculator, RemembersItsResultPerCalculatorBucketAndBlocks) {
    // A calculator whose only hit test can be changed without changing the blocks would
    // make a stale result visible: use two calculators with different minimums. A reused
    // result equals a computed one, so the count of computations shows which one it was.
    const P90Calculator low(P90Config{{19000}, 0.95, 1000, 3600});
    const P90Calculator high(P90Config{{19000}, 0.95, 50000, 3600});
    const Blocks blocks = completed_blocks({5000, 8000});                // q = 10,100
    const Instant hour_start = Instant::from_epoch_seconds(1749999600);  // multiple of 3600
    Blocks decorated = blocks;
    decorated[0].id = "x";
    decorated[1].cost_usd = 3.5;
    struct Case {
        const char* what;
        const P90Calculator* calculator;
        Blocks blocks;
        bool use_cache;
        Instant now;
        std::int64_t limit;
        std::uint64_t computed;
    };
    // Each case runs against the result left by the one before, so the order matters. The second
    // case recomputes on high although low has just stored a result for the same blocks. The
    // fourth, with use_cache false, computes without dropping the stored result. Changed figures
    // give 70000 + 0.7 × 10000 = 77,000.
    const std::vector<Case> cases{
        {"first call", &low, blocks, true, hour_start, 10100, 1},
        {"another calculator never sees the first one's result", &high, blocks, true, hour_start,
         50000, 1},
        {"same calculator, bucket and figures (other fields do not count)", &high, decorated, true,
         hour_start + std::chrono::minutes(59), 50000, 0},
        {"without the memory", &high, blocks, false, hour_start, 50000, 1},
        {"still remembered after a call without the memory", &high, blocks, true, hour_start, 50000,
         0},
        {"changed figures", &high, completed_blocks({60000, 70000}), true, hour_start, 77000, 1},
        {"a new bucket", &low, blocks, true, hour_start + std::chrono::hours(1), 10100, 1},
    };
    for (const Case& c : cases) {
        // computations() is shared by the class, so the difference across one call counts only
        // that call's work.
        const std::uint64_t before = P90Calculator::computations();
        EXPECT_EQ(c.calculator->calculate_p90_limit(c.blocks, c.use_cache, c.now), c.limit)
            << c.what;
        EXPECT_EQ(P90Calculator::computations() - before, c.computed) << c.what;
    }
}

TEST(P90Calculator, ACalculatorInTheSlotOfAnEarlierOneDoesNotReuseItsResult) {
    // Calculators created one after another in the same place may share an address; the
    // remembered result must still belong to the first one only.
    const Blocks blocks = completed_blocks({5000, 8000});
    std::vector<std::int64_t> results;
    // A minimum of 1000 leaves the raw 10,100, and a minimum of 50,000 must give 50,000, which a
    // result reused from the first calculator would not.
    for (std::int64_t minimum : {1000, 50000}) {
        const P90Calculator calculator(P90Config{{19000}, 0.95, minimum, 3600});
        results.push_back(calculator.calculate_p90_limit(blocks, true, kNow).value());
    }
    EXPECT_EQ(results, (std::vector<std::int64_t>{10100, 50000}));
}

}  // namespace
}  // namespace tallyhawk::core
