#pragma once

#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace tallyhawk::ui {

// Cost styles by amount in US dollars; the first threshold at or below the amount wins.
inline constexpr std::array<std::pair<double, std::string_view>, 3> COST_THRESHOLDS{{
    {10.0, "cost.high"},
    {1.0, "cost.medium"},
    {0.0, "cost.low"},
}};

struct VelocityCategory {
    std::string_view key;
    std::string_view emoji;
    std::string_view label;
    double upper_bound;  // tokens per minute, exclusive
};
inline constexpr std::array<VelocityCategory, 4> VELOCITY_INDICATORS{{
    {"slow", "\U0001F40C", "Slow", 50.0},
    {"normal", "\u27A1\uFE0F", "Normal", 150.0},
    {"fast", "\U0001F680", "Fast", 300.0},
    {"very_fast", "\u26A1", "Very fast", std::numeric_limits<double>::infinity()},
}};

struct VelocityIndicatorText {
    std::string_view emoji;
    std::string_view label;
};

// The theme style ("cost.low", "cost.medium", "cost.high") of an amount in US dollars.
std::string_view get_cost_style(double cost);
// The speed category of a burn rate in tokens per minute.
VelocityIndicatorText get_velocity_indicator(double burn_rate);

}  // namespace tallyhawk::ui
