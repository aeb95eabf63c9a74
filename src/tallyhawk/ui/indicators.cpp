/*
 * Maps a dollar amount to a cost style and a burn rate to a speed category, scanning each table in
 * order so the first match wins.
 */
#include "tallyhawk/ui/indicators.h"

namespace tallyhawk::ui {

std::string_view get_cost_style(double cost) {
    for (const auto& [threshold, style] : COST_THRESHOLDS) {
        if (cost >= threshold) {
            return style;
        }
    }
    return "cost.low";
}

VelocityIndicatorText get_velocity_indicator(double burn_rate) {
    for (const VelocityCategory& category : VELOCITY_INDICATORS) {
        if (burn_rate < category.upper_bound) {
            return {category.emoji, category.label};
        }
    }
    // Only NaN or infinite rates get here.
    const VelocityCategory& fastest = VELOCITY_INDICATORS.back();
    return {fastest.emoji, fastest.label};
}

}  // namespace tallyhawk::ui
