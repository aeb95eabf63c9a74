#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <span>

#include "tallyhawk/core/models.h"

namespace tallyhawk::core {

// The subscription plans a user can name with --plan.
enum class PlanType { PRO, MAX5, MAX20, TEAM, CUSTOM };

inline constexpr std::array<PlanType, 5> ALL_PLAN_TYPES{
    PlanType::PRO, PlanType::MAX5, PlanType::MAX20, PlanType::TEAM, PlanType::CUSTOM};

// "pro", "max5", "max20", "team", "custom".
std::string_view to_string(PlanType plan);
// The plan whose value equals `value` lower-cased; throws std::invalid_argument
// "Unknown plan type: {value}" for anything else.
PlanType plan_type_from_string(std::string_view value);

// One plan's limits per five-hour window. The texts refer to static storage: the
// plan table is the only producer of these records.
struct PlanConfig {
    std::string_view name;
    std::int64_t token_limit = 0;
    double cost_limit = 0.0;
    std::int64_t message_limit = 0;
    std::string_view display_name;
    std::string_view confidence = "local_estimate";
    bool unverified = false;
    std::optional<std::string_view> guidance;

    // "19k" for 19,000 (thousands rounded down), the plain number below 1,000.
    std::string formatted_token_limit() const;
};

// How a plan describes itself in the snapshot.
struct PlanInfo {
    std::string name;
    std::string display_name;
    std::string confidence;  // "local_estimate", "unknown", ...
    bool unverified = false;
    std::optional<std::string> guidance;
};

// Indexed by PlanType, in table order.
inline constexpr std::array<PlanConfig, 5> PLAN_LIMITS{{
    {"pro", 19000, 18.0, 250, "Pro", "local_estimate", false, std::nullopt},
    {"max5", 88000, 35.0, 1000, "Max5", "local_estimate", false, std::nullopt},
    {"max20", 220000, 140.0, 2000, "Max20", "local_estimate", false, std::nullopt},
    {"team", 19000, 18.0, 250, "Team (estimated)", "local_estimate", true,
     "Team limits are unverified estimates; prefer the official statusline source or --plan "
     "custom."},
    {"custom", 44000, 50.0, 250, "Custom", "local_estimate", false, std::nullopt},
}};

constexpr const PlanConfig& plan_limits(PlanType plan) {
    return PLAN_LIMITS[static_cast<std::size_t>(plan)];
}

inline constexpr std::int64_t DEFAULT_TOKEN_LIMIT = plan_limits(PlanType::PRO).token_limit;
inline constexpr double DEFAULT_COST_LIMIT = plan_limits(PlanType::CUSTOM).cost_limit;
inline constexpr std::array<std::int64_t, 4> COMMON_TOKEN_LIMITS{19000, 88000, 220000, 880000};
inline constexpr double LIMIT_DETECTION_THRESHOLD = 0.95;

// Plan name -> limit for every plan but custom, in table order.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> TOKEN_LIMITS{{
    {"pro", plan_limits(PlanType::PRO).token_limit},
    {"max5", plan_limits(PlanType::MAX5).token_limit},
    {"max20", plan_limits(PlanType::MAX20).token_limit},
    {"team", plan_limits(PlanType::TEAM).token_limit},
}};
inline constexpr std::array<std::pair<std::string_view, double>, 4> COST_LIMITS{{
    {"pro", plan_limits(PlanType::PRO).cost_limit},
    {"max5", plan_limits(PlanType::MAX5).cost_limit},
    {"max20", plan_limits(PlanType::MAX20).cost_limit},
    {"team", plan_limits(PlanType::TEAM).cost_limit},
}};

// The plan registry; nothing here is instantiated.
class Plans {
  public:
    Plans() = delete;

    static constexpr std::int64_t DEFAULT_TOKEN_LIMIT = core::DEFAULT_TOKEN_LIMIT;
    static constexpr double DEFAULT_COST_LIMIT = core::DEFAULT_COST_LIMIT;
    static constexpr std::int64_t DEFAULT_MESSAGE_LIMIT = plan_limits(PlanType::PRO).message_limit;
    static constexpr std::array<std::int64_t, 4> COMMON_TOKEN_LIMITS = core::COMMON_TOKEN_LIMITS;
    static constexpr double LIMIT_DETECTION_THRESHOLD = core::LIMIT_DETECTION_THRESHOLD;

    static std::vector<std::pair<PlanType, PlanConfig>> all_plans();
    static const PlanConfig& get_plan(PlanType plan);
    // Case-insensitive; nullopt for a name that is not a plan.
    static std::optional<PlanConfig> get_plan_by_name(std::string_view name);
    // The plan's limit; for "custom" with blocks the P90 estimate when it is non-zero.
    // Throws when the estimate has exactly one value to work with (see P90Calculator).
    static std::int64_t get_token_limit(std::string_view plan,
                                        std::span<const SessionBlock> blocks = {});
    static double get_cost_limit(std::string_view plan);
    static std::int64_t get_message_limit(std::string_view plan);
    static bool is_valid_plan(std::string_view plan);
    // The plan's description; for a name that is no plan, the name itself with confidence
    // "unknown", unverified, and guidance towards --plan custom.
    static PlanInfo get_plan_info(std::string_view plan);
};

std::int64_t get_token_limit(std::string_view plan, std::span<const SessionBlock> blocks = {});
double get_cost_limit(std::string_view plan);

}  // namespace tallyhawk::core
