/*
 * Resolves plan names to rows of PLAN_LIMITS and answers the Plans queries from them. Every query
 * that takes a name goes through get_plan_by_name. That function lower-cases the name, compares it
 * with to_string of each PlanType, and turns the invalid_argument for an unknown name into
 * nullopt, so the callers fall back to the defaults. Only get_token_limit reaches P90Calculator,
 * and only for the custom plan with blocks. The free functions at the end forward to Plans.
 */
#include "tallyhawk/core/plans.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tallyhawk/core/p90_calculator.h"

namespace tallyhawk::core {

namespace {

// The unsigned char cast keeps std::tolower defined for bytes above 127; each byte is lowered on
// its own.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

std::string_view to_string(PlanType plan) {
    return plan_limits(plan).name;
}

// The only normalisation is lower-casing, so "MAX5" finds MAX5, but " pro" with a leading space
// throws. The message quotes the caller's text, not the lowered one.
PlanType plan_type_from_string(std::string_view value) {
    const std::string wanted = lower(value);
    for (PlanType plan : ALL_PLAN_TYPES) {
        if (to_string(plan) == wanted) {
            return plan;
        }
    }
    throw std::invalid_argument("Unknown plan type: " + std::string(value));
}

// Integer division truncates, so 88,500 gives "88k"; 999 stays "999".
std::string PlanConfig::formatted_token_limit() const {
    if (token_limit >= 1000) {
        return std::to_string(token_limit / 1000) + "k";
    }
    return std::to_string(token_limit);
}

std::vector<std::pair<PlanType, PlanConfig>> Plans::all_plans() {
    std::vector<std::pair<PlanType, PlanConfig>> plans;
    plans.reserve(ALL_PLAN_TYPES.size());
    for (PlanType plan : ALL_PLAN_TYPES) {
        plans.emplace_back(plan, plan_limits(plan));
    }
    return plans;
}

const PlanConfig& Plans::get_plan(PlanType plan) {
    return plan_limits(plan);
}

std::optional<PlanConfig> Plans::get_plan_by_name(std::string_view name) {
    try {
        return plan_limits(plan_type_from_string(name));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// An unknown name gives DEFAULT_TOKEN_LIMIT (Pro's 19000), not an exception. For custom, an
// estimate that is nullopt or 0 falls back to the table's 44000. The invalid_argument the
// calculator throws for a single qualifying block is not caught here, since get_plan_by_name's
// catch only covers the name lookup.
std::int64_t Plans::get_token_limit(std::string_view plan, std::span<const SessionBlock> blocks) {
    const auto config = get_plan_by_name(plan);
    if (!config) {
        return DEFAULT_TOKEN_LIMIT;
    }
    if (config->name == to_string(PlanType::CUSTOM) && !blocks.empty()) {
        const P90Calculator calculator;
        const auto estimate = calculator.calculate_p90_limit(blocks, true);
        if (estimate && *estimate != 0) {
            return *estimate;
        }
    }
    return config->token_limit;
}

double Plans::get_cost_limit(std::string_view plan) {
    const auto config = get_plan_by_name(plan);
    return config ? config->cost_limit : DEFAULT_COST_LIMIT;
}

std::int64_t Plans::get_message_limit(std::string_view plan) {
    const auto config = get_plan_by_name(plan);
    return config ? config->message_limit : DEFAULT_MESSAGE_LIMIT;
}

bool Plans::is_valid_plan(std::string_view plan) {
    return get_plan_by_name(plan).has_value();
}

// For an unknown plan, the raw input serves as both the name and the display name.
PlanInfo Plans::get_plan_info(std::string_view plan) {
    const auto config = get_plan_by_name(plan);
    if (!config) {
        return PlanInfo{std::string(plan), std::string(plan), "unknown", true,
                        "Unknown plan; use --plan custom for explicit limits."};
    }
    PlanInfo info{std::string(config->name), std::string(config->display_name),
                  std::string(config->confidence), config->unverified, std::nullopt};
    if (config->guidance) {
        info.guidance = std::string(*config->guidance);
    }
    return info;
}

std::int64_t get_token_limit(std::string_view plan, std::span<const SessionBlock> blocks) {
    return Plans::get_token_limit(plan, blocks);
}

double get_cost_limit(std::string_view plan) {
    return Plans::get_cost_limit(plan);
}

}  // namespace tallyhawk::core
