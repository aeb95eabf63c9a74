/*
 * Checks the two threshold lookups, one on dollar costs and one on token rates, including values
 * outside their normal range.
 */
#include "tallyhawk/ui/indicators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace tallyhawk::ui {
namespace {

TEST(CostStyle, ThresholdsInDollars) {
    // Under $1 is low, under $10 medium and anything else high; negatives and NaN fall to low,
    // infinity to high.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "cost.low"},
        {0.99, "cost.low"},
        {1.0, "cost.medium"},
        {9.99, "cost.medium"},
        {10.0, "cost.high"},
        {250.0, "cost.high"},
        {-5.0, "cost.low"},
        {std::nan(""), "cost.low"},
        {std::numeric_limits<double>::infinity(), "cost.high"},
    };
    for (const auto& [cost, style] : cases) {
        EXPECT_EQ(get_cost_style(cost), style) << cost;
    }
}

TEST(VelocityIndicator, CategoriesByUpperBound) {
    struct Case {
        double rate;
        std::string_view emoji;
        std::string_view label;
    };
    // The upper bounds of 50, 150 and 300 tokens a minute are exclusive. NaN fails every
    // comparison and lands in Very fast; negatives land in Slow.
    const Case cases[] = {
        {0.0, "\U0001F40C", "Slow"},
        {49.99, "\U0001F40C", "Slow"},
        {50.0, "\u27A1\uFE0F", "Normal"},
        {149.9, "\u27A1\uFE0F", "Normal"},
        {150.0, "\U0001F680", "Fast"},
        {300.0, "\u26A1", "Very fast"},
        {1e9, "\u26A1", "Very fast"},
        {std::numeric_limits<double>::infinity(), "\u26A1", "Very fast"},
        {std::nan(""), "\u26A1", "Very fast"},
        {-1.0, "\U0001F40C", "Slow"},
    };
    for (const Case& c : cases) {
        const auto [emoji, label] = get_velocity_indicator(c.rate);
        EXPECT_EQ(emoji, c.emoji) << c.rate;
        EXPECT_EQ(label, c.label) << c.rate;
    }
}

}  // namespace
}  // namespace tallyhawk::ui
