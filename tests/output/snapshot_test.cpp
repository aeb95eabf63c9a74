#include "tallyhawk/output/snapshot.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tallyhawk/core/settings.h"

namespace tallyhawk::output {
namespace {

using utils::Instant;
using utils::Json;

// 2025-01-15T12:00:00+00:00; the fixture block's window ends at 15:00, three hours later.
constexpr std::int64_t NOW_EPOCH = 1736942400;
constexpr std::int64_t RESET_EPOCH = 1736953200;

Instant at(std::int64_t epoch, std::int64_t micros = 0) {
    return Instant{epoch * 1'000'000 + micros, 0};
}

struct BlockSpec {
    bool active = true;
    bool gap = false;
    std::int64_t input = 6000;
    std::int64_t output = 2000;
    std::int64_t cache_creation = 100;
    std::int64_t cache_read = 900;
    double cost = 1.234;
    double duration = 80.0;
    Json reset_time = nullptr;
    Json end_time = "2025-01-15T15:00:00+00:00";
    Json limit_messages = nullptr;  // null: key absent
    Json per_model = {{"claude-sonnet-4",
                       {{"input_tokens", 6000}, {"output_tokens", 2000}, {"cost_usd", 1.234}}}};
};

Json block_record(const BlockSpec& s) {
    Json block = {{"id", "2025-01-15T10:00:00+00:00"},
                  {"isActive", s.active},
                  {"isGap", s.gap},
                  {"startTime", "2025-01-15T10:00:00+00:00"},
                  {"endTime", s.end_time},
                  {"tokenCounts",
                   {{"inputTokens", s.input},
                    {"outputTokens", s.output},
                    {"cacheCreationInputTokens", s.cache_creation},
                    {"cacheReadInputTokens", s.cache_read}}},
                  {"totalTokens", s.input + s.output},
                  {"costUSD", s.cost},
                  {"perModelStats", s.per_model},
                  {"sentMessagesCount", 12},
                  {"durationMinutes", s.duration},
                  {"usageLimitResetTime", s.reset_time}};
    if (s.active) {
        block["burnRate"] = {{"tokensPerMinute", 100.0}, {"costPerHour", 0.9}};
    }
    if (!s.limit_messages.is_null()) {
        block["limitMessages"] = s.limit_messages;
    }
    return block;
}

Json analysis(const std::vector<BlockSpec>& block_specs) {
    Json blocks = Json::array();
    for (const auto& block_spec : block_specs) {
        blocks.push_back(block_record(block_spec));
    }
    return Json{{"blocks", blocks}, {"entries_count", 1}};
}

core::RunArgs pro_args() {
    core::RunArgs args;
    args.plan = "pro";
    return args;
}

UsageSnapshot build(const Json& data, std::int64_t limit,
                    const std::optional<OfficialLimits>& official = std::nullopt,
                    const std::optional<ApiLimits>& api = std::nullopt,
                    Instant now = at(NOW_EPOCH)) {
    return build_snapshot(data, pro_args(), limit, official, api, now);
}

Json window(Json pct, Json used, Json limit, Json resets_at, Json epoch, const char* kind,
            const char* confidence) {
    return Json{{"used_percentage", pct},   {"tokens_used", used},
                {"token_limit", limit},     {"resets_at", resets_at},
                {"resets_at_epoch", epoch}, {"source", {{"kind", kind}}},
                {"confidence", confidence}, {"calibration", nullptr}};
}

OfficialLimits official(std::optional<double> five, std::optional<double> seven,
                        bool stale = false) {
    OfficialLimits limits;
    limits.five_hour = WindowReading{five, RESET_EPOCH};
    limits.seven_day = WindowReading{seven, RESET_EPOCH + 86400};
    limits.captured_at_epoch = NOW_EPOCH - 5;
    limits.stale = stale;
    return limits;
}

ApiLimits api(std::optional<double> five, std::optional<double> seven, bool stale = false) {
    ApiLimits limits;
    limits.five_hour = WindowReading{five, RESET_EPOCH};
    limits.seven_day = WindowReading{seven, RESET_EPOCH + 86400};
    limits.captured_at_epoch = NOW_EPOCH - 5;
    limits.stale = stale;
    return limits;
}

TEST(BuildSnapshot, TopLevelShape) {
    core::RunArgs args = pro_args();
    args.data_paths = {"/d/one", "/d/two"};
    const UsageSnapshot s =
        build_snapshot(analysis({{}}), args, 19000, std::nullopt, std::nullopt, at(NOW_EPOCH, 5));
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schema_version", "generated_at", "tool", "source",
                                        "confidence", "stale", "plan", "plan_info", "limits",
                                        "local", "local_history", "pace", "forecast", "status"}));
    EXPECT_EQ(s["schema_version"], "1.0");
    EXPECT_EQ(s["generated_at"], "2025-01-15T12:00:00.000005+00:00");
    EXPECT_EQ(s["tool"]["name"], "tallyhawk");
    EXPECT_FALSE(s["tool"]["version"].get<std::string>().empty());
    EXPECT_EQ(s["source"], (Json{{"kind", "claude_code_jsonl"},
                                 {"account", nullptr},
                                 {"data_paths", {"/d/one", "/d/two"}}}));
    EXPECT_EQ(s["plan"], "pro");
    EXPECT_EQ(s["plan_info"]["display_name"], "Pro");
}

TEST(BuildSnapshot, DataPathsAndPlanFallBacks) {
    core::RunArgs args;
    args.plan = "";
    args.data_path = "/only";
    UsageSnapshot s = build_snapshot(Json(), args, 0, std::nullopt, std::nullopt, at(NOW_EPOCH));
    EXPECT_EQ(s["source"]["data_paths"], Json::array({"/only"}));
    EXPECT_EQ(s["plan"], "custom");
    args.data_path.reset();
    s = build_snapshot(Json(), args, 0, std::nullopt, std::nullopt, at(NOW_EPOCH));
    EXPECT_EQ(s["source"]["data_paths"], Json::array());
    args.plan = "team";
    s = build_snapshot(Json(), args, 0, std::nullopt, std::nullopt, at(NOW_EPOCH));
    EXPECT_EQ(s["plan_info"]["unverified"], true);
}

TEST(BuildSnapshot, NoBlocksNoSources) {
    for (const Json& data : {Json(), Json::object(), Json{{"blocks", Json::array()}}}) {
        const UsageSnapshot s = build(data, 19000);
        EXPECT_EQ(s["status"], (Json{{"code", 20}, {"label", "no_active_session"}}));
        EXPECT_EQ(s["confidence"], "local_estimate");
        EXPECT_EQ(s["stale"], false);
        EXPECT_EQ(s["limits"]["five_hour"], window(nullptr, nullptr, 19000, nullptr, nullptr,
                                                   "claude_code_jsonl", "unknown"));
        EXPECT_EQ(s["limits"]["seven_day"], window(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   "claude_code_jsonl", "unknown"));
        EXPECT_EQ(s["pace"]["label"], "unknown");
        EXPECT_EQ(s["pace"]["elapsed_percentage"], nullptr);
        EXPECT_EQ(s["forecast"], (Json{{"predicted_tokens_exhausted_at", nullptr},
                                       {"predicted_tokens_exhausted_epoch", nullptr},
                                       {"tokens_remaining", nullptr},
                                       {"minutes_remaining", nullptr},
                                       {"basis", "burn_rate_tokens_per_minute"},
                                       {"confidence", "unknown"},
                                       {"display", nullptr}}));
        EXPECT_EQ(s["local"]["is_active"], false);
        EXPECT_TRUE(s["local"]["cost_usd"].is_number_float());
        EXPECT_EQ(s["local"]["model_distribution"], Json::array());
        EXPECT_EQ(s["local"]["tokens"]["total_tokens"], 0);
    }
    EXPECT_EQ(build(Json(), 0)["limits"]["five_hour"]["token_limit"], nullptr);
}

TEST(BuildSnapshot, ActiveBlockLocalFigures) {
    const UsageSnapshot s = build(analysis({{}}), 19000);
    // 8,000 of 19,000 = 42.105...%; reset at the block's end, three hours from now.
    EXPECT_EQ(s["limits"]["five_hour"], window(42.1, 8000, 19000, "2025-01-15T15:00:00+00:00",
                                               RESET_EPOCH, "claude_code_jsonl", "local_estimate"));
    EXPECT_EQ(s["local"]["tokens"], (Json{{"input_tokens", 6000},
                                          {"output_tokens", 2000},
                                          {"cache_creation_input_tokens", 100},
                                          {"cache_read_input_tokens", 900},
                                          {"total_tokens", 9000}}));
    EXPECT_EQ(s["local"]["session_start"], "2025-01-15T10:00:00+00:00");
    EXPECT_EQ(s["local"]["cost_usd"], 1.234);
    EXPECT_EQ(s["local"]["sent_messages"], 12);
    EXPECT_EQ(s["local"]["burn_rate_tokens_per_minute"], 100.0);
    EXPECT_EQ(s["local"]["burn_rate_cost_per_hour"], 0.9);
    // 8,000 tokens in 80 minutes: 100 per minute, 11,000 left -> 110 minutes.
    EXPECT_EQ(s["forecast"]["tokens_remaining"], 11000);
    EXPECT_EQ(s["forecast"]["minutes_remaining"], 110.0);
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_at"], "2025-01-15T13:50:00+00:00");
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_epoch"], NOW_EPOCH + 110 * 60);
    EXPECT_EQ(s["forecast"]["display"], "Today 13:50 (estimated)");
    EXPECT_EQ(s["forecast"]["basis"], "input_output_tokens_per_minute");
    EXPECT_EQ(s["status"], (Json{{"code", 0}, {"label", "ok"}}));
    // 42.1 used against 40.0 elapsed.
    EXPECT_EQ(s["pace"]["label"], "on track");
    EXPECT_EQ(s["pace"]["elapsed_percentage"], 40.0);
}

TEST(BuildSnapshot, ActiveBlockWithoutLimit) {
    const UsageSnapshot s = build(analysis({{}}), 0);
    EXPECT_EQ(s["limits"]["five_hour"]["used_percentage"], nullptr);
    EXPECT_EQ(s["limits"]["five_hour"]["token_limit"], nullptr);
    EXPECT_EQ(s["limits"]["five_hour"]["tokens_used"], 8000);
    EXPECT_EQ(s["limits"]["five_hour"]["confidence"], "local_estimate");
    EXPECT_EQ(s["forecast"]["tokens_remaining"], nullptr);
    EXPECT_EQ(s["forecast"]["minutes_remaining"], nullptr);
    EXPECT_EQ(s["status"], (Json{{"code", 20}, {"label", "indeterminate"}}));
    EXPECT_EQ(s["pace"]["label"], "unknown");
    EXPECT_EQ(s["pace"]["confidence"], "unknown");
}

TEST(BuildSnapshot, StatusUsesTheUnroundedPercentage) {
    struct Case {
        std::int64_t used;
        std::int64_t limit;
        Json shown;
        int code;
        const char* label;
    };
    const Case cases[] = {
        {18990, 19000, 99.9, 10, "near_limit"},  // 99.947...
        {9496, 10000, 95.0, 0, "ok"},            // 94.96 shows as 95.0 but is below 95
        {9500, 10000, 95.0, 10, "near_limit"},  {19000, 19000, 100.0, 11, "limit_hit"},
        {25000, 19000, 131.6, 11, "limit_hit"}, {0, 19000, 0.0, 0, "ok"},
    };
    for (const auto& c : cases) {
        BlockSpec block_spec;
        block_spec.input = c.used;
        block_spec.output = 0;
        const UsageSnapshot s = build(analysis({block_spec}), c.limit);
        EXPECT_EQ(s["limits"]["five_hour"]["used_percentage"], c.shown) << c.used;
        EXPECT_EQ(s["status"], (Json{{"code", c.code}, {"label", c.label}})) << c.used;
    }
}

TEST(BuildSnapshot, LimitMessagesMeanLimitHit) {
    BlockSpec block_spec;
    block_spec.input = 5600;
    block_spec.output = 2000;  // 40 % of 19,000
    block_spec.limit_messages = Json::array({{{"type", "general_limit"}}});
    block_spec.reset_time = "2025-01-15T14:30:00+00:00";
    const UsageSnapshot s = build(analysis({block_spec}), 19000);
    EXPECT_EQ(s["status"], (Json{{"code", 11}, {"label", "limit_hit"}}));
    EXPECT_EQ(s["forecast"]["display"], "limit hit");
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_at"], nullptr);
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_epoch"], nullptr);
    EXPECT_TRUE(s["forecast"]["tokens_remaining"].is_number_integer());
    EXPECT_EQ(s["forecast"]["tokens_remaining"], 0);
    EXPECT_TRUE(s["forecast"]["minutes_remaining"].is_number_integer());
    EXPECT_EQ(s["forecast"]["minutes_remaining"], 0);
    EXPECT_EQ(s["forecast"]["basis"], "input_output_tokens_per_minute");
    // The limit message's reset time wins over the block end.
    EXPECT_EQ(s["limits"]["five_hour"]["resets_at"], "2025-01-15T14:30:00+00:00");
    EXPECT_EQ(s["limits"]["five_hour"]["resets_at_epoch"], RESET_EPOCH - 1800);
}

TEST(BuildSnapshot, ExternalSourcesPrecedence) {
    struct Case {
        const char* name;
        std::optional<OfficialLimits> official;
        std::optional<ApiLimits> api;
        const char* five_kind;
        const char* seven_kind;
        const char* headline;
        bool stale;
        int code;
    };
    const Case cases[] = {
        {"fresh official both windows", official(42.0, 97.0), std::nullopt, "statusline",
         "statusline", "official", false, 10},
        {"official seven-day only", official(std::nullopt, 96.0), std::nullopt, "claude_code_jsonl",
         "statusline", "local_estimate", false, 10},
        {"stale official, no api", official(42.0, 97.0, true), std::nullopt, "claude_code_jsonl",
         "claude_code_jsonl", "local_estimate", true, 0},
        {"stale official, fresh api", official(42.0, 97.0, true), api(55.0, std::nullopt),
         "anthropic_oauth_usage_api", "claude_code_jsonl", "experimental", false, 0},
        {"stale official, stale api", official(42.0, 97.0, true), api(55.0, 1.0, true),
         "claude_code_jsonl", "claude_code_jsonl", "local_estimate", true, 0},
        {"fresh official, stale api", official(42.0, std::nullopt), api(99.0, 99.0, true),
         "statusline", "claude_code_jsonl", "official", false, 0},
        {"fresh official, fresh api ignored", official(42.0, std::nullopt), api(99.0, 99.0),
         "statusline", "claude_code_jsonl", "official", false, 0},
        {"official without percentages, api seven-day", official(std::nullopt, std::nullopt),
         api(std::nullopt, 20.0), "claude_code_jsonl", "anthropic_oauth_usage_api", "experimental",
         false, 0},
        {"fresh official without percentages, stale api", official(std::nullopt, std::nullopt),
         api(50.0, 50.0, true), "claude_code_jsonl", "claude_code_jsonl", "local_estimate", true,
         0},
    };
    // Local estimate: 1,900 of 19,000 = 10 %.
    BlockSpec block_spec;
    block_spec.input = 1900;
    block_spec.output = 0;
    for (const auto& c : cases) {
        const UsageSnapshot s = build(analysis({block_spec}), 19000, c.official, c.api);
        const Json& five = s["limits"]["five_hour"];
        const Json& seven = s["limits"]["seven_day"];
        EXPECT_EQ(five["source"]["kind"], c.five_kind) << c.name;
        EXPECT_EQ(seven["source"]["kind"], c.seven_kind) << c.name;
        EXPECT_EQ(s["confidence"], c.headline) << c.name;
        EXPECT_EQ(s["stale"], c.stale) << c.name;
        EXPECT_EQ(s["status"]["code"], c.code) << c.name;
    }
}

TEST(BuildSnapshot, ExternalWindowForm) {
    const UsageSnapshot s = build(analysis({{}}), 19000, official(42.0, 97.0));
    EXPECT_EQ(s["limits"]["five_hour"], window(42.0, nullptr, nullptr, "2025-01-15T15:00:00+00:00",
                                               RESET_EPOCH, "statusline", "official"));
    EXPECT_EQ(s["limits"]["seven_day"], window(97.0, nullptr, nullptr, "2025-01-16T15:00:00+00:00",
                                               RESET_EPOCH + 86400, "statusline", "official"));
    // The status follows the larger official figure; the local 42 % no longer counts.
    EXPECT_EQ(s["status"], (Json{{"code", 10}, {"label", "near_limit"}}));

    OfficialLimits no_reset = official(30.0, std::nullopt);
    no_reset.five_hour->resets_at_epoch.reset();
    const UsageSnapshot t = build(analysis({{}}), 19000, no_reset);
    EXPECT_EQ(t["limits"]["five_hour"]["resets_at"], nullptr);
    EXPECT_EQ(t["pace"]["label"], "unknown");
    EXPECT_EQ(t["pace"]["source"]["kind"], "statusline");
}

TEST(BuildSnapshot, OfficialFiveHourReplacesTheLocalStatusPercentage) {
    // Local 99.9 % would be near the limit; the fresh official 20 % decides.
    BlockSpec block_spec;
    block_spec.input = 18990;
    block_spec.output = 0;
    const UsageSnapshot s = build(analysis({block_spec}), 19000, official(20.0, std::nullopt));
    EXPECT_EQ(s["status"]["code"], 0);
    // The seven-day window alone combines with the local figure through the larger one.
    const UsageSnapshot t = build(analysis({block_spec}), 19000, official(std::nullopt, 30.0));
    EXPECT_EQ(t["status"]["code"], 10);
}

TEST(BuildSnapshot, ForecastComesFromThePercentageTheWindowShows) {
    // Locally 18,990 of 19,000 tokens, which alone would run out within seconds; the window
    // opened at 10:00, two hours before now.
    BlockSpec nearly_full;
    nearly_full.input = 18990;
    nearly_full.output = 0;
    OfficialLimits no_reset = official(40.0, std::nullopt);
    no_reset.five_hour->resets_at_epoch.reset();
    struct Case {
        const char* name;
        Json data;
        std::optional<OfficialLimits> official;
        std::optional<ApiLimits> api;
        Json minutes;
        Json display;
        const char* confidence;
    };
    const Case cases[] = {
        // 40 % in 120 minutes: the other 60 % take 180 more.
        {"official over a nearly full local block", analysis({nearly_full}), official(40.0, 5.0),
         std::nullopt, 180.0, "Today 15:00 (estimated)", "official"},
        {"official without an active block", analysis({}), official(40.0, std::nullopt),
         std::nullopt, 180.0, "Today 15:00 (estimated)", "official"},
        {"usage API", analysis({nearly_full}), std::nullopt, api(80.0, std::nullopt), 30.0,
         "Today 12:30 (estimated)", "experimental"},
        {"official without a reset time", analysis({nearly_full}), no_reset, std::nullopt, nullptr,
         nullptr, "official"},
    };
    for (const auto& c : cases) {
        const Json forecast = build(c.data, 19000, c.official, c.api)["forecast"];
        EXPECT_EQ(forecast["minutes_remaining"], c.minutes) << c.name;
        EXPECT_EQ(forecast["display"], c.display) << c.name;
        EXPECT_EQ(forecast["tokens_remaining"], nullptr) << c.name << ": no token counts";
        EXPECT_EQ(forecast["basis"], "used_percentage_per_minute") << c.name;
        EXPECT_EQ(forecast["confidence"], c.confidence) << c.name;
        if (c.minutes.is_number()) {
            EXPECT_EQ(forecast["predicted_tokens_exhausted_epoch"],
                      NOW_EPOCH + static_cast<std::int64_t>(c.minutes.get<double>() * 60))
                << c.name;
        }
    }

    // At 100 % official the limit is reached: no run-out time at all.
    const Json reached = build(analysis({{}}), 19000, official(100.0, std::nullopt));
    EXPECT_EQ(reached["status"]["label"], "limit_hit");
    EXPECT_EQ(reached["forecast"]["display"], "limit hit");
    EXPECT_EQ(reached["forecast"]["predicted_tokens_exhausted_at"], nullptr);
    EXPECT_EQ(reached["forecast"]["minutes_remaining"], 0);
}

// A calibration by cost from 5 samples whose current usage reads `percentage` (none: the
// window's start is unknown).
WindowCalibration calibrated(std::optional<double> percentage) {
    core::Calibration calibration;
    calibration.measure = core::CalibrationMeasure::cost;
    calibration.budget = 12.5;
    calibration.samples = 5;
    calibration.spread = 0.0123456;
    calibration.newest_sample_epoch = NOW_EPOCH - 3600;
    calibration.implied = {
        core::ImpliedBudget{{NOW_EPOCH - 3600, 40.0, RESET_EPOCH}, {5.0, 500000}, 12.5, 1250000.0}};
    return WindowCalibration{calibration, percentage};
}

const Json CALIBRATION_JSON = {
    {"measure", "cost"},
    {"budget", 12.5},
    {"samples", 5},
    {"spread", 0.0123},
    {"newest_sample_at", "2025-01-15T11:00:00+00:00"},
    {"newest_sample_epoch", NOW_EPOCH - 3600},
    {"implied_budgets", Json::array({Json{{"captured_at", "2025-01-15T11:00:00+00:00"},
                                          {"resets_at", "2025-01-15T15:00:00+00:00"},
                                          {"used_percentage", 40.0},
                                          {"cost_usd", 5.0},
                                          {"tokens", 500000},
                                          {"cost_budget", 12.5},
                                          {"tokens_budget", 1250000.0}}})}};

TEST(BuildSnapshot, CalibratedWindowsBetweenOfficialAndPlanFigures) {
    struct Case {
        const char* name;
        std::optional<OfficialLimits> official;
        LimitCalibrations calibrations;
        const char* five_kind;
        const char* seven_kind;
        Json five_percentage;
        const char* headline;
        int code;
    };
    const Case cases[] = {
        {"no official figures: calibrated",
         std::nullopt,
         {calibrated(42.04), std::nullopt},
         "calibration",
         "claude_code_jsonl",
         42.0,
         "calibrated",
         0},
        {"stale official figures: calibrated",
         official(10.0, 10.0, true),
         {calibrated(96.0), calibrated(20.0)},
         "calibration",
         "calibration",
         96.0,
         "calibrated",
         10},
        {"over the budget",
         std::nullopt,
         {calibrated(130.0), std::nullopt},
         "calibration",
         "claude_code_jsonl",
         130.0,
         "calibrated",
         11},
        {"seven-day calibrated alone counts by the larger figure",
         std::nullopt,
         {std::nullopt, calibrated(99.0)},
         "claude_code_jsonl",
         "calibration",
         10.0,
         "local_estimate",
         10},
        {"fresh official figures win",
         official(42.0, 12.0),
         {calibrated(99.0), calibrated(99.0)},
         "statusline",
         "statusline",
         42.0,
         "official",
         0},
        {"fresh official five-hour, calibrated seven-day",
         official(42.0, std::nullopt),
         {calibrated(99.0), calibrated(97.0)},
         "statusline",
         "calibration",
         42.0,
         "official",
         10},
        {"no window start: the plan estimate stays",
         std::nullopt,
         {calibrated(std::nullopt), std::nullopt},
         "claude_code_jsonl",
         "claude_code_jsonl",
         10.0,
         "local_estimate",
         0},
    };
    // Local estimate: 1,900 of 19,000 = 10 %.
    BlockSpec block_spec;
    block_spec.input = 1900;
    block_spec.output = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsageSnapshot s =
            build_snapshot(analysis({block_spec}), pro_args(), 19000, c.official, std::nullopt,
                           at(NOW_EPOCH), c.calibrations);
        const Json& five = s["limits"]["five_hour"];
        const Json& seven = s["limits"]["seven_day"];
        EXPECT_EQ(five["source"]["kind"], c.five_kind);
        EXPECT_EQ(seven["source"]["kind"], c.seven_kind);
        EXPECT_EQ(five["used_percentage"], c.five_percentage);
        EXPECT_EQ(s["confidence"], c.headline);
        EXPECT_EQ(s["status"]["code"], c.code);
        EXPECT_EQ(five["calibration"], c.calibrations.five_hour ? CALIBRATION_JSON : Json());
        EXPECT_EQ(seven["calibration"], c.calibrations.seven_day ? CALIBRATION_JSON : Json());
    }
}

TEST(BuildSnapshot, CalibratedWindowForm) {
    const UsageSnapshot s = build_snapshot(analysis({{}}), pro_args(), 19000, std::nullopt,
                                           std::nullopt, at(NOW_EPOCH), {calibrated(61.66), {}});
    Json expected = window(61.7, nullptr, nullptr, "2025-01-15T15:00:00+00:00", RESET_EPOCH,
                           "calibration", "calibrated");
    expected["source"] = {{"kind", "calibration"}, {"measure", "cost"}, {"samples", 5}};
    expected["calibration"] = CALIBRATION_JSON;
    EXPECT_EQ(s["limits"]["five_hour"], expected);
    EXPECT_EQ(s["pace"]["confidence"], "calibrated");
}

TEST(BuildSnapshot, AFutureCapturedResetKeepsTheOfficialWindow) {
    // The block ends at 15:00; the captured window resets at 13:30 and its figures are stale.
    OfficialLimits stale = official(70.0, 70.0, true);
    stale.five_hour->resets_at_epoch = NOW_EPOCH + 5400;
    struct Case {
        const char* name;
        LimitCalibrations calibrations;
        const char* kind;
    };
    const Case cases[] = {{"plan estimate", {}, "claude_code_jsonl"},
                          {"calibrated", {calibrated(50.0), std::nullopt}, "calibration"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UsageSnapshot s = build_snapshot(analysis({{}}), pro_args(), 19000, stale,
                                               std::nullopt, at(NOW_EPOCH), c.calibrations);
        const Json& five = s["limits"]["five_hour"];
        EXPECT_EQ(five["source"]["kind"], c.kind);
        EXPECT_EQ(five["resets_at"], "2025-01-15T13:30:00+00:00");
        EXPECT_EQ(five["resets_at_epoch"], NOW_EPOCH + 5400);
        EXPECT_EQ(five["resets_at_confidence"], "official");
        // Three and a half of five hours have passed in the official window.
        EXPECT_EQ(s["pace"]["elapsed_percentage"], 70.0);
    }
    // A damaged reset time far ahead is no window at all.
    OfficialLimits damaged = stale;
    damaged.five_hour->resets_at_epoch = std::numeric_limits<std::int64_t>::max();
    const UsageSnapshot d = build(analysis({{}}), 19000, damaged);
    EXPECT_EQ(d["limits"]["five_hour"]["resets_at_epoch"], RESET_EPOCH);
    // Once that reset time has passed, the local block decides again.
    stale.five_hour->resets_at_epoch = NOW_EPOCH;
    const UsageSnapshot s = build(analysis({{}}), 19000, stale);
    EXPECT_EQ(s["limits"]["five_hour"]["resets_at_epoch"], RESET_EPOCH);
    EXPECT_FALSE(s["limits"]["five_hour"].contains("resets_at_confidence"));
}

TEST(BuildSnapshot, ForecastCrossesMidnight) {
    BlockSpec block_spec;
    block_spec.input = 4000;
    block_spec.output = 0;
    block_spec.duration = 40.0;  // 100 tokens a minute, 15,000 left -> 150 minutes
    const UsageSnapshot s = build(analysis({block_spec}), 19000, std::nullopt, std::nullopt,
                                  at(1736978400));  // 2025-01-15T22:00:00Z
    EXPECT_EQ(s["forecast"]["minutes_remaining"], 150.0);
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_at"], "2025-01-16T00:30:00+00:00");
    EXPECT_EQ(s["forecast"]["predicted_tokens_exhausted_epoch"], 1736978400 + 9000);
    EXPECT_EQ(s["forecast"]["display"], "Tomorrow 00:30 (estimated)");
}

TEST(BuildSnapshot, ForecastWithoutRate) {
    BlockSpec block_spec;
    block_spec.input = 0;
    block_spec.output = 0;
    const UsageSnapshot s = build(analysis({block_spec}), 19000);
    EXPECT_EQ(s["forecast"]["tokens_remaining"], 19000);
    EXPECT_EQ(s["forecast"]["minutes_remaining"], nullptr);
    EXPECT_EQ(s["forecast"]["display"], nullptr);
    EXPECT_EQ(s["forecast"]["confidence"], "local_estimate");
}

TEST(ForecastDisplay, PrefixByCalendarDate) {
    struct Case {
        std::int64_t end;
        std::int64_t now;
        const char* expected;
    };
    const Case cases[] = {
        {1736953200 + 300, 1736942400, "Today 15:05 (estimated)"},
        {1736987400, 1736978400, "Tomorrow 00:30 (estimated)"},
        {1737191700, 1736942400, "2025-01-18 09:15 (estimated)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forecast_display(at(c.end), at(c.now)), c.expected);
    }
}

TEST(BuildSnapshot, PaceAgainstElapsedTime) {
    struct Case {
        double used;
        std::int64_t reset;
        const char* label;
        double elapsed;
    };
    const Case cases[] = {
        {70.0, NOW_EPOCH + 3 * 3600, "slow down", 40.0},
        {45.0, NOW_EPOCH + 3 * 3600, "on track", 40.0},
        {25.0, NOW_EPOCH + 3 * 3600, "speed up", 40.0},
        {50.0, NOW_EPOCH + 3 * 3600, "on track", 40.0},  // exactly +10
        {30.0, NOW_EPOCH + 3 * 3600, "on track", 40.0},  // exactly -10
        {5.0, NOW_EPOCH + 6 * 3600, "on track", 0.0},    // reset more than five hours ahead
        {20.0, NOW_EPOCH - 60, "speed up", 100.0},       // reset already passed
    };
    for (const auto& c : cases) {
        OfficialLimits limits;
        limits.five_hour = WindowReading{c.used, c.reset};
        const UsageSnapshot s = build(Json(), 19000, limits);
        const Json& pace = s["pace"];
        EXPECT_EQ(pace["label"], c.label) << c.used << " " << c.reset;
        EXPECT_EQ(pace["elapsed_percentage"], c.elapsed) << c.used << " " << c.reset;
        EXPECT_EQ(pace["used_percentage"], c.used);
        EXPECT_EQ(pace["resets_at_epoch"], c.reset);
        EXPECT_EQ(pace["source"], (Json{{"kind", "statusline"}}));
        EXPECT_EQ(pace["confidence"], "official");
    }
}

TEST(BuildSnapshot, ModelDistributionByFamily) {
    BlockSpec block_spec;
    block_spec.per_model = {
        {"gpt-4o", {{"input_tokens", 100}, {"output_tokens", 100}, {"cost_usd", nullptr}}},
        {"claude-3-5-sonnet-20241022",
         {{"input_tokens", 3000}, {"output_tokens", 1000}, {"cost_usd", 0.123456}}},
        {"Claude-Opus-4", {{"input_tokens", 200}, {"output_tokens", 0}, {"cost_usd", 0.5}}},
        {"claude-sonnet-4", {{"input_tokens", 500}, {"output_tokens", 100}, {"cost_usd", 0.1}}},
        {"claude-3-haiku", {{"output_tokens", 0}}},
    };
    const Json distribution = build(analysis({block_spec}), 19000)["local"]["model_distribution"];
    // Total 5,000: sonnet 4,600 (92.0), other 200 and opus 200 (4.0 each, first met first).
    EXPECT_EQ(distribution, Json::parse(R"([
        {"family": "sonnet", "percentage": 92.0, "input_tokens": 3500, "output_tokens": 1100, "cost_usd": 0.2235},
        {"family": "other", "percentage": 4.0, "input_tokens": 100, "output_tokens": 100, "cost_usd": 0.0},
        {"family": "opus", "percentage": 4.0, "input_tokens": 200, "output_tokens": 0, "cost_usd": 0.5},
        {"family": "haiku", "percentage": 0.0, "input_tokens": 0, "output_tokens": 0, "cost_usd": 0.0}
    ])"));
}

TEST(BuildSnapshot, LocalHistorySkipsGaps) {
    BlockSpec done;
    done.active = false;
    done.cost = 0.00004;
    BlockSpec gap;
    gap.active = false;
    gap.gap = true;
    gap.cost = 100.0;
    BlockSpec current;
    current.cost = 0.00001;
    const Json history = build(analysis({done, gap, current}), 19000)["local_history"];
    EXPECT_EQ(history, (Json{{"label", "local_history"},
                             {"total_tokens", 18000},
                             {"total_cost_usd", 0.0001},
                             {"source", {{"kind", "claude_code_jsonl"}}},
                             {"confidence", "local_estimate"}}));
}

TEST(BuildSnapshot, FirstActiveBlockCounts) {
    BlockSpec done;
    done.active = false;
    done.input = 100000;
    BlockSpec current;
    const UsageSnapshot s = build(analysis({done, current, current}), 19000);
    EXPECT_EQ(s["limits"]["five_hour"]["tokens_used"], 8000);
}

TEST(BuildSnapshot, ToleratesMistypedRecords) {
    const Json data = {{"blocks",
                        {{{"isActive", true},
                          {"tokenCounts", "broken"},
                          {"totalTokens", "many"},
                          {"costUSD", nullptr},
                          {"perModelStats", Json::array({1, 2})},
                          {"burnRate", 5},
                          {"endTime", "not a time"},
                          {"limitMessages", "none"}},
                         "not a block"}}};
    UsageSnapshot s;
    ASSERT_NO_THROW(s = build(data, 19000));
    EXPECT_EQ(s["limits"]["five_hour"]["tokens_used"], 0);
    EXPECT_EQ(s["limits"]["five_hour"]["resets_at"], "not a time");
    EXPECT_EQ(s["limits"]["five_hour"]["resets_at_epoch"], nullptr);
    EXPECT_EQ(s["local"]["burn_rate_tokens_per_minute"], nullptr);
    EXPECT_EQ(s["status"]["code"], 0);
}

TEST(IsoToEpoch, WholeSecondsWithTheOffsetApplied) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        // The forms themselves are tested with the reader (iso8601_test).
        {"2025-01-15T15:00:00+00:00", 1736953200},
        {"2025-01-15T15:00:00.999999+00:00", 1736953200},
        {"2025-01-15T17:00:00+02:00", 1736953200},
        {"2025-01-15T10:00:00-0500", 1736953200},
        {"2025-01-15 15:00:00", 1736953200},
        {"1969-12-31T23:59:59.500000+00:00", 0},
        {"1969-12-31T23:59:59+00:00", -1},
        {"", std::nullopt},
        {"not a time", std::nullopt},
        {"2025-01-15T15:00:00+00:00junk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso_to_epoch(c.text), c.expected) << c.text;
    }
}

TEST(SnapshotStatusCode, ReadsTheCode) {
    EXPECT_EQ(snapshot_status_code(build(analysis({{}}), 19000)), 0);
    EXPECT_EQ(snapshot_status_code(Json::object()), STATUS_NO_ACTIVE_SESSION);
}

}  // namespace
}  // namespace tallyhawk::output
