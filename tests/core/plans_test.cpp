/*
 * Checks the plan table and its lookups: parsing plan names, the fixed order and figures of the
 * five plans, per-name token, cost and message limits that fall back to defaults for unknown
 * names, and the short token-limit label. It also checks the custom plan's token limit, which
 * comes from a P90 estimate over completed session blocks. The helpers build SessionBlock values
 * whose total is split between input and output, so only the sum matters to the estimate.
 */
#include "tallyhawk/core/plans.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tallyhawk::core {
namespace {

using utils::Json;

// Splits the total into halves with the odd token going to output, e.g. 25,001 gives 12,500 input
// and 12,501 output, so the two always add back to the requested total.
SessionBlock block(std::int64_t tokens, bool active = false, bool gap = false) {
    SessionBlock block;
    block.is_active = active;
    block.is_gap = gap;
    block.token_counts.input_tokens = tokens / 2;
    block.token_counts.output_tokens = tokens - tokens / 2;
    return block;
}

// A block that is neither active nor a gap, the only kind the custom-plan estimate counts.
SessionBlock completed_block(std::int64_t tokens) {
    return block(tokens);
}

TEST(PlanType, FromStringIgnoresCaseAndNamesTheUnknownValue) {
    EXPECT_EQ(plan_type_from_string("MAX20"), PlanType::MAX20);
    EXPECT_EQ(plan_type_from_string("custom"), PlanType::CUSTOM);
    // The message must carry the unknown name with its original case, so the check reads what()
    // and not just the exception type.
    try {
        plan_type_from_string("Enterprise");
        FAIL() << "no error for an unknown plan";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unknown plan type: Enterprise");
    }
}

// Position i of the table must match the same lowercase name in both the config and to_string, so
// the order is part of the contract.
TEST(Plans, TableOrderAndFigures) {
    const auto plans = Plans::all_plans();
    ASSERT_EQ(plans.size(), 5u);
    const std::string expected_names[] = {"pro", "max5", "max20", "team", "custom"};
    for (std::size_t i = 0; i < plans.size(); ++i) {
        EXPECT_EQ(plans[i].second.name, expected_names[i]);
        EXPECT_EQ(to_string(plans[i].first), expected_names[i]);
        EXPECT_EQ(plans[i].second.confidence, "local_estimate");
    }
    const PlanConfig& team = Plans::get_plan(PlanType::TEAM);
    EXPECT_TRUE(team.unverified);
    EXPECT_EQ(team.display_name, "Team (estimated)");
    // TOKEN_LIMITS and COST_LIMITS are read by position, so their order matters as much as their
    // values.
    EXPECT_EQ(DEFAULT_TOKEN_LIMIT, 19000);
    EXPECT_EQ(DEFAULT_COST_LIMIT, 50.0);
    EXPECT_EQ(Plans::DEFAULT_MESSAGE_LIMIT, 250);
    EXPECT_EQ(TOKEN_LIMITS[2].first, "max20");
    EXPECT_EQ(TOKEN_LIMITS[2].second, 220000);
    EXPECT_EQ(COST_LIMITS[3].second, 18.0);
}

TEST(Plans, LookupsFallBackToDefaultsForUnknownNames) {
    struct Case {
        std::string plan;
        std::int64_t tokens;
        double cost;
        std::int64_t messages;
        bool valid;
    };
    // Lookups ignore case, so 'MAX20' and 'Pro' resolve. An unknown or empty name gets 19000
    // tokens, 50.0 cost and 250 messages, and is_valid_plan is false; note that this cost default
    // differs from the 18.0 of pro and team.
    const Case cases[] = {
        {"MAX20", 220000, 140.0, 2000, true}, {"max5", 88000, 35.0, 1000, true},
        {"Pro", 19000, 18.0, 250, true},      {"team", 19000, 18.0, 250, true},
        {"custom", 44000, 50.0, 250, true},   {"enterprise", 19000, 50.0, 250, false},
        {"", 19000, 50.0, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        EXPECT_EQ(Plans::get_token_limit(c.plan), c.tokens);
        // Both the Plans members and the free functions are checked, so the two entry points
        // cannot drift apart.
        EXPECT_EQ(get_token_limit(c.plan), c.tokens);
        EXPECT_EQ(Plans::get_cost_limit(c.plan), c.cost);
        EXPECT_EQ(get_cost_limit(c.plan), c.cost);
        EXPECT_EQ(Plans::get_message_limit(c.plan), c.messages);
        EXPECT_EQ(Plans::is_valid_plan(c.plan), c.valid);
    }
}

// Thousands are truncated, not rounded: 1500 shows as 1k, and values under 1000 are printed whole.
TEST(Plans, FormattedTokenLimitRoundsThousandsDown) {
    EXPECT_EQ(Plans::get_plan(PlanType::MAX20).formatted_token_limit(), "220k");
    EXPECT_EQ(Plans::get_plan(PlanType::PRO).formatted_token_limit(), "19k");
    const PlanConfig small{"x", 1500, 1.0, 1, "X", "local_estimate", false, std::nullopt};
    EXPECT_EQ(small.formatted_token_limit(), "1k");
    const PlanConfig tiny{"x", 999, 1.0, 1, "X", "local_estimate", false, std::nullopt};
    EXPECT_EQ(tiny.formatted_token_limit(), "999");
}

TEST(Plans, CustomPlanUsesTheP90EstimateOfItsBlocks) {
    struct Case {
        const char* name;
        std::vector<SessionBlock> blocks;
        std::int64_t expected;
    };
    // Active and gap blocks are skipped, which leaves nothing to estimate from and gives the 19000
    // minimum. An empty list instead yields the custom plan's own 44000.
    const Case cases[] = {
        // hits 20,000 and 30,000 -> 30,000 + 0.7 * 10,000
        {"hits", {completed_block(10000), completed_block(20000), completed_block(30000)}, 37000},
        // no hits -> 8,000 + 0.7 * 3,000 = 10,100, raised to the minimum
        {"no hits", {completed_block(5000), completed_block(8000)}, 19000},
        {"only active and gaps", {block(50000, true), block(0, false, true)}, 19000},
        {"no blocks", {}, 44000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 'Custom' with a capital letter shows that the custom path is chosen without regard to
        // case.
        EXPECT_EQ(Plans::get_token_limit("Custom", c.blocks), c.expected);
    }
    // Other plans never look at the blocks.
    EXPECT_EQ(Plans::get_token_limit("max5", cases[0].blocks), 88000);
}

// One completed block is too few for the estimate, and it is refused with invalid_argument instead
// of falling back to a default.
TEST(Plans, CustomPlanWithOneCompletedBlockFails) {
    const std::vector<SessionBlock> blocks{completed_block(25000)};
    EXPECT_THROW(Plans::get_token_limit("custom", blocks), std::invalid_argument);
}

TEST(Plans, PlanInfo) {
    struct Case {
        const char* plan;
        const char* name;
        const char* display_name;
        const char* confidence;
        bool unverified;
        std::optional<std::string> guidance;
    };
    // A known name reports its table entry in lowercase. An unknown name is echoed back as given,
    // with confidence 'unknown', flagged unverified and pointed to --plan custom.
    const Case cases[] = {
        {"team", "team", "Team (estimated)", "local_estimate", true,
         "Team limits are unverified estimates; prefer the official statusline source or "
         "--plan custom."},
        {"PRO", "pro", "Pro", "local_estimate", false, std::nullopt},
        {"basic", "basic", "basic", "unknown", true,
         "Unknown plan; use --plan custom for explicit limits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        const PlanInfo info = Plans::get_plan_info(c.plan);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.display_name, c.display_name);
        EXPECT_EQ(info.confidence, c.confidence);
        EXPECT_EQ(info.unverified, c.unverified);
        EXPECT_EQ(info.guidance, c.guidance);
    }
}

}  // namespace
}  // namespace tallyhawk::core
