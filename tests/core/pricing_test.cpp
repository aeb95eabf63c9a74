/*
 * Checks PricingCalculator. This covers the default sixteen-entry table, price lookup for a model
 * id by exact key, id pattern or family word, costs rounded to six decimals, and the per-spelling
 * cost cache. It also covers custom tables completed in place, strict lookups, and per-entry costs
 * read from JSON under two key spellings. The fast micro-rounding is compared against rounding
 * through text. Prices are per million tokens: 1,000,000 output tokens at 75.0 cost exactly 75.0.
 */
#include "tallyhawk/core/pricing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::core {
namespace {

TEST(PricingCalculator, DefaultTableHasSixteenCompleteEntries) {
    const PriceTable& table = default_pricing_table();
    EXPECT_EQ(table.size(), 16u);
    // Every default entry must carry all four prices; the newest opus id shares its record with
    // the 'opus' fallback entry.
    for (const auto& [model, prices] : table) {
        EXPECT_TRUE(prices.input && prices.output && prices.cache_creation && prices.cache_read)
            << model;
    }
    EXPECT_EQ(table.at("claude-opus-4-7"), FALLBACK_PRICING().at("opus"));
    EXPECT_EQ(LEGACY_PRICING().size(), 7u);
}

TEST(PricingCalculator, FindsPricesByKeyIdAndFamily) {
    struct Case {
        const char* model;
        double input;
        double output;
    };
    // Dated ids resolve by family and generation, so 4 and 4.1 keep 15/75 while 4.5 drops to 5/25.
    // An id with an unfamiliar family word gets 10/50, one with no family word gets 3/15, and
    // foreign names and the synthetic marker price at zero.
    const Case cases[] = {
        {"claude-3-opus-20240229", 15.0, 75.0},
        {"claude-opus-4-20250514", 15.0, 75.0},
        {"claude-opus-4-1-20250805", 15.0, 75.0},
        {"claude-opus-4-5-20251101", 5.0, 25.0},
        {"claude-3-7-sonnet-20250219", 3.0, 15.0},
        {"claude-sonnet-4-5-20250929", 3.0, 15.0},
        {"claude-3-5-haiku-20241022", 0.8, 4.0},
        {"claude-haiku-4-5-20251001", 1.0, 5.0},
        {"claude-fable-5-20260101", 10.0, 50.0},
        {"some-claude-thing", 3.0, 15.0},
        {"unknown", 0.0, 0.0},
        {"gpt-4o", 0.0, 0.0},
        {"<SYNTHETIC>", 0.0, 0.0},
    };
    PricingCalculator calculator;
    for (const Case& c : cases) {
        const PriceRecord& prices = calculator.get_pricing_for_model(c.model);
        EXPECT_EQ(prices.input, c.input) << c.model;
        EXPECT_EQ(prices.output, c.output) << c.model;
    }
}

TEST(PricingCalculator, CostsAreRoundedToSixDecimals) {
    struct Case {
        const char* model;
        TokenCounts tokens;
        double cost;
    };
    // Worked through the four counts (input, output, cache creation, cache read): haiku-3 gives
    // 100*0.25 + 200*1.25 = 275 millionths = 0.000275. Sonnet-4 gives 10*3 + 20*15 + 30*3.75 +
    // 40*0.3 = 454.5 millionths, stored as 0.000455.
    const Case cases[] = {
        {"claude-3-haiku", {100, 200, 0, 0}, 0.000275},
        {"claude-opus-4-5-20251101", {1000, 1000, 0, 0}, 0.03},
        {"claude-opus-4-1-20250805", {1000, 1000, 0, 0}, 0.09},
        {"claude-sonnet-4-20250514", {10, 20, 30, 40}, 0.000455},
        {"<synthetic>", {1'000'000, 1'000'000, 0, 0}, 0.0},
        {"<SYNTHETIC>", {1'000'000, 1'000'000, 0, 0}, 0.0},
        {"claude-sonnet-4-20250514", {1, 1, 0, 0}, 0.000018},
        {"claude-sonnet-4-20250514", {0, 0, 0, 1}, 0.0},  // 3e-7 rounds to zero
    };
    PricingCalculator calculator;
    for (const Case& c : cases) {
        EXPECT_EQ(calculator.calculate_cost(c.model, c.tokens), c.cost) << c.model;
    }
    // The TokenCounts argument replaces the four counts.
    EXPECT_EQ(calculator.calculate_cost("claude-3-haiku", 5, 5, 5, 5, TokenCounts{100, 200, 0, 0}),
              0.000275);
}

// The cache key is the model text as passed, so an uppercase spelling adds a second entry. The
// synthetic marker is costed as zero without being cached.
TEST(PricingCalculator, CachesPerSpellingAndSkipsSynthetic) {
    PricingCalculator calculator;
    const double first = calculator.calculate_cost("claude-3-haiku-20240307", 100, 200);
    EXPECT_EQ(calculator.cached_costs(), 1u);
    EXPECT_EQ(calculator.calculate_cost("claude-3-haiku-20240307", 100, 200), first);
    EXPECT_EQ(calculator.cached_costs(), 1u);
    calculator.calculate_cost("CLAUDE-3-HAIKU-20240307", 100, 200);
    EXPECT_EQ(calculator.cached_costs(), 2u);
    calculator.calculate_cost("<synthetic>", 100, 200);
    EXPECT_EQ(calculator.cached_costs(), 2u);
}

TEST(PricingCalculator, CustomTableReplacesDefaultAndIsCompletedInPlace) {
    // The custom table replaces the defaults entirely, and its missing cache prices stay empty
    // until first use.
    PriceTable custom{{"my-model", PriceRecord{2.0, 4.0, std::nullopt, std::nullopt}}};
    PricingCalculator calculator(custom);
    EXPECT_EQ(calculator.pricing().size(), 1u);
    EXPECT_FALSE(calculator.pricing().at("my-model").cache_read);
    // On first use, cache prices are filled from the input price: 1.25 times for creation and 0.1
    // times for reads. Here that gives 2.5 + 0.2 = 2.7 for a million of each, and the filled
    // values stay in the table.
    EXPECT_EQ(calculator.calculate_cost("my-model", 0, 0, 1'000'000, 1'000'000), 2.7);
    EXPECT_EQ(calculator.pricing().at("my-model").cache_creation, 2.5);
    EXPECT_EQ(calculator.pricing().at("my-model").cache_read, 0.2);
    // Ids not in the custom table still get family prices.
    EXPECT_EQ(calculator.get_pricing_for_model("claude-opus-4-1").input, 5.0);

    PricingCalculator without_input(
        PriceTable{{"broken", PriceRecord{std::nullopt, 1.0, std::nullopt, std::nullopt}}});
    // Without an input price nothing can be derived, so costing the entry fails with DataError.
    EXPECT_THROW(without_input.calculate_cost("broken", 1, 1), DataError);
    // An empty custom table falls back to the sixteen defaults.
    EXPECT_EQ(PricingCalculator(PriceTable{}).pricing().size(), 16u);
}

TEST(PricingCalculator, StrictLookupRefusesUnknownModels) {
    PricingCalculator calculator;
    try {
        // The final argument asks for a strict lookup: a model with no price source throws with
        // its name instead of costing zero. A known id is unaffected by it.
        calculator.calculate_cost("gpt-4o", 1, 1, 0, 0, std::nullopt, true);
        FAIL() << "expected a failure";
    } catch (const DataError& error) {
        EXPECT_STREQ(error.what(), "Unknown model: gpt-4o");
    }
    EXPECT_EQ(
        calculator.calculate_cost("claude-3-opus-20240229", 0, 1'000'000, 0, 0, std::nullopt, true),
        75.0);
}

TEST(PricingCalculator, EntryCostPrefersCarriedCostOnlyInCachedMode) {
    struct Case {
        const char* entry;
        CostMode mode;
        double cost;
    };
    // Only CACHED mode uses a carried cost. The camelCase key wins unless it holds zero; then a
    // present snake_case key is taken even if it is zero, and with neither left the cost is
    // computed. So a lone zero costUSD recomputes 0.000275, while zeros under both keys give 0.0.
    // Token counts follow the same rule: the 7 loses to the camelCase 100, while the zero output
    // count gives way to 200.
    const Case cases[] = {
        {R"({"model": "claude-3-haiku", "input_tokens": 100, "output_tokens": 200,
             "cost_usd": 0.25})",
         CostMode::CACHED, 0.25},
        {R"({"model": "claude-3-haiku", "input_tokens": 100, "output_tokens": 200,
             "cost_usd": 0.25})",
         CostMode::AUTO, 0.000275},
        {R"({"model": "claude-3-haiku", "input_tokens": 100, "output_tokens": 200,
             "costUSD": 0})",
         CostMode::CACHED, 0.000275},
        {R"({"model": "claude-3-haiku", "input_tokens": 100, "output_tokens": 200,
             "costUSD": 0, "cost_usd": 0})",
         CostMode::CACHED, 0.0},
        {R"({"model": "claude-3-haiku", "costUSD": 0.5, "cost_usd": 0.25})", CostMode::CACHED, 0.5},
        {R"({"model": "claude-3-haiku", "cost_usd": "0.125"})", CostMode::CACHED, 0.125},
        {R"({"Model": "claude-3-haiku", "inputTokens": 100, "input_tokens": 7,
             "outputTokens": 0, "output_tokens": 200})",
         CostMode::CALCULATED, 0.000275},
    };
    PricingCalculator calculator;
    for (const Case& c : cases) {
        EXPECT_EQ(calculator.calculate_cost_for_entry(Json::parse(c.entry), c.mode), c.cost)
            << c.entry;
    }
}

TEST(PricingCalculator, EntryCostFailures) {
    struct Case {
        const char* entry;
        const char* message;
    };
    // An empty model under both spellings counts as missing. A cost or token count of the wrong
    // type fails with a message naming the value or key instead of becoming zero.
    const Case cases[] = {
        {R"({"input_tokens": 1})", "Missing 'model' key in entry_data"},
        {R"({"model": "", "Model": ""})", "Missing 'model' key in entry_data"},
        {R"({"model": "claude-3-haiku", "cost_usd": "cheap"})",
         "could not convert cost to a number: 'cheap'"},
        {R"({"model": "claude-3-haiku", "input_tokens": "12"})",
         "token count 'input_tokens' is not a number"},
    };
    PricingCalculator calculator;
    for (const Case& c : cases) {
        try {
            calculator.calculate_cost_for_entry(Json::parse(c.entry), CostMode::CACHED);
            ADD_FAILURE() << "no failure for " << c.entry;
        } catch (const DataError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Cost text is trimmed and may use exponent form, but text that parses to NaN is refused.
    EXPECT_THROW(parse_cost_text("nan"), DataError);
    EXPECT_EQ(parse_cost_text(" 1e-3 "), 0.001);
}

TEST(PricingCalculator, FastRoundingEqualsRoundingThroughText) {
    // Values near ties and of many magnitudes, from a fixed generator.
    std::uint64_t state = 12345;
    // A fixed-seed congruential step, so every run tests the same 200,000 values. next() keeps the
    // top 53 bits, and dividing by 2^53 gives a fraction below one.
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 11;
    };
    for (int i = 0; i < 200'000; ++i) {
        // The exponent runs from -30 to 29, spreading values over many powers of two.
        const double magnitude = std::ldexp(1.0, static_cast<int>(next() % 60) - 30);
        double value = static_cast<double>(next()) / 9007199254740992.0 * magnitude;
        if (i % 3 == 0) {
            // Moves the value onto a half-millionth midpoint, where the two roundings are most
            // likely to disagree.
            value = (std::floor(value * 1e6) + 0.5) / 1e6;  // close to a tie
        }
        if (i % 5 == 0) {
            // Every fifth value is negated, so negative values and negative ties are covered too.
            value = -value;
        }
        ASSERT_EQ(round_to_micros(value), utils::round_to(value, 6)) << value;
    }
    // Edge values: both signed zeros, exact half-millionths, a value below half a millionth, a
    // huge value and infinity.
    for (const double value : {0.0, -0.0, 0.0000005, 0.0000015, 0.0000025, 2.5e-7, 1e300,
                               std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(round_to_micros(value), utils::round_to(value, 6)) << value;
    }
}

TEST(PricingCalculator, UncachedCostEqualsCachedCost) {
    PricingCalculator cached;
    PricingCalculator direct;
    // The repeated id makes the cached side answer from its cache the second time, and that answer
    // must still match the direct computation.
    for (const char* model : {"claude-sonnet-4-20250514", "claude-opus-4-1", "claude-3-haiku",
                              "gpt-4o", "<synthetic>", "claude-sonnet-4-20250514"}) {
        for (const TokenCounts& tokens :
             {TokenCounts{1, 2, 3, 4}, TokenCounts{10, 278, 1200, 15000}, TokenCounts{}}) {
            EXPECT_EQ(direct.calculate_cost_uncached(model, tokens),
                      cached.calculate_cost(model, tokens))
                << model;
        }
    }
    // The uncached path never fills the cache.
    EXPECT_EQ(direct.cached_costs(), 0u);
}

}  // namespace
}  // namespace tallyhawk::core
