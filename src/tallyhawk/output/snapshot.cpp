#include "tallyhawk/output/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/core/settings.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/version.h"

namespace tallyhawk::output {

using utils::Instant;
using utils::Json;
using utils::json_member;
using utils::json_null;

namespace {

// ---- reading records that may lack keys ----------------------------------------------

// A count: a number (a fractional one cut toward zero), else 0.
std::int64_t count_of(const Json& object, std::string_view key) {
    return utils::json_int64(json_member(object, key)).value_or(0);
}

double real_of(const Json& object, std::string_view key) {
    const Json& value = json_member(object, key);
    return value.is_number() ? value.get<double>() : 0.0;
}

// The value when it is a number, else null.
Json number_or_null(const Json& value) {
    return value.is_number() ? value : Json();
}

Json text_or_null(const Json& value) {
    return value.is_string() ? value : Json();
}

Json source_of(std::string_view kind) {
    return Json{{"kind", kind}};
}

std::string version_text() {
    const char* version = TALLYHAWK_VERSION;
    return std::strlen(version) == 0 ? "unknown" : version;
}

// ---- blocks ------------------------------------------------------------------------

const Json& blocks_of(const Json& data) {
    static const Json no_blocks = Json::array();
    const Json& blocks = json_member(data, "blocks");
    return blocks.is_array() ? blocks : no_blocks;
}

const Json* first_active(const Json& blocks) {
    for (const Json& block : blocks) {
        if (json_member(block, "isActive") == true) {
            return &block;
        }
    }
    return nullptr;
}

Json data_paths_of(const core::RunArgs& args) {
    Json paths = Json::array();
    if (!args.data_paths.empty()) {
        for (const auto& path : args.data_paths) {
            paths.push_back(path);
        }
    } else if (args.data_path) {
        paths.push_back(*args.data_path);
    }
    return paths;
}

// ---- local figures ------------------------------------------------------------------

Json token_record(const Json& block) {
    const Json& counts = json_member(block, "tokenCounts");
    const std::int64_t input = count_of(counts, "inputTokens");
    const std::int64_t output = count_of(counts, "outputTokens");
    const std::int64_t creation = count_of(counts, "cacheCreationInputTokens");
    const std::int64_t read = count_of(counts, "cacheReadInputTokens");
    return Json{{"input_tokens", input},
                {"output_tokens", output},
                {"cache_creation_input_tokens", creation},
                {"cache_read_input_tokens", read},
                {"total_tokens", utils::saturating_sum({input, output, creation, read})}};
}

std::string model_family(std::string_view model) {
    std::string lower(model);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* family : {"sonnet", "opus", "haiku"}) {
        if (lower.find(family) != std::string::npos) {
            return family;
        }
    }
    return "other";
}

Json model_distribution(const Json& block) {
    struct Family {
        std::string name;
        std::int64_t input = 0;
        std::int64_t output = 0;
        double cost = 0.0;
        double percentage = 0.0;
    };
    std::vector<Family> families;
    const Json& stats = json_member(block, "perModelStats");
    if (stats.is_object()) {
        for (const auto& [model, model_stats] : stats.items()) {
            const std::string name = model_family(model);
            auto it = std::find_if(families.begin(), families.end(),
                                   [&](const Family& f) { return f.name == name; });
            if (it == families.end()) {
                it = families.insert(families.end(), Family{name});
            }
            it->input = utils::saturating_add(it->input, count_of(model_stats, "input_tokens"));
            it->output = utils::saturating_add(it->output, count_of(model_stats, "output_tokens"));
            it->cost += real_of(model_stats, "cost_usd");
        }
    }
    std::int64_t total = 0;
    for (const Family& family : families) {
        total = utils::saturating_sum({total, family.input, family.output});
    }
    for (Family& family : families) {
        family.percentage =
            total == 0
                ? 0.0
                : utils::round_to(
                      100.0 *
                          static_cast<double>(utils::saturating_add(family.input, family.output)) /
                          static_cast<double>(total),
                      1);
    }
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return a.percentage > b.percentage; });
    Json list = Json::array();
    for (const Family& family : families) {
        list.push_back(Json{{"family", family.name},
                            {"percentage", family.percentage},
                            {"input_tokens", family.input},
                            {"output_tokens", family.output},
                            {"cost_usd", utils::round_to(family.cost, 4)}});
    }
    return list;
}

Json local_record(const Json* block) {
    if (block == nullptr) {
        return Json{{"is_active", false},
                    {"session_start", nullptr},
                    {"session_end", nullptr},
                    {"tokens", token_record(json_null())},
                    {"cost_usd", 0.0},
                    {"sent_messages", 0},
                    {"burn_rate_tokens_per_minute", nullptr},
                    {"burn_rate_cost_per_hour", nullptr},
                    {"model_distribution", Json::array()}};
    }
    const Json& burn = json_member(*block, "burnRate");
    return Json{
        {"is_active", true},
        {"session_start", text_or_null(json_member(*block, "startTime"))},
        {"session_end", text_or_null(json_member(*block, "endTime"))},
        {"tokens", token_record(*block)},
        {"cost_usd", real_of(*block, "costUSD")},
        {"sent_messages", count_of(*block, "sentMessagesCount")},
        {"burn_rate_tokens_per_minute", number_or_null(json_member(burn, "tokensPerMinute"))},
        {"burn_rate_cost_per_hour", number_or_null(json_member(burn, "costPerHour"))},
        {"model_distribution", model_distribution(*block)}};
}

Json local_history(const Json& blocks) {
    std::int64_t tokens = 0;
    double cost = 0.0;
    for (const Json& block : blocks) {
        if (json_member(block, "isGap") == true) {
            continue;
        }
        tokens =
            utils::saturating_add(tokens, token_record(block)["total_tokens"].get<std::int64_t>());
        cost += real_of(block, "costUSD");
    }
    return Json{{"label", "local_history"},
                {"total_tokens", tokens},
                {"total_cost_usd", utils::round_to(cost, 4)},
                {"source", source_of(LOCAL_SOURCE_KIND)},
                {"confidence", CONFIDENCE_LOCAL}};
}

// ---- windows ------------------------------------------------------------------------

LimitWindow make_window(Json used_percentage, Json tokens_used, Json token_limit, Json resets_at,
                        Json resets_at_epoch, std::string_view kind, std::string_view confidence) {
    return Json{{"used_percentage", std::move(used_percentage)},
                {"tokens_used", std::move(tokens_used)},
                {"token_limit", std::move(token_limit)},
                {"resets_at", std::move(resets_at)},
                {"resets_at_epoch", std::move(resets_at_epoch)},
                {"source", source_of(kind)},
                {"confidence", confidence}};
}

Json optional_epoch(const std::optional<std::int64_t>& epoch) {
    return epoch ? Json(*epoch) : Json();
}

// The reset text of the active block: its limit-message reset time, else its end time.
Json block_reset_text(const Json& block) {
    for (const char* key : {"usageLimitResetTime", "endTime"}) {
        const Json& value = json_member(block, key);
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
            return value;
        }
    }
    return Json();
}

LimitWindow local_active_window(const Json& block, std::int64_t used,
                                std::optional<std::int64_t> limit,
                                std::optional<double> raw_percentage) {
    Json resets_at = block_reset_text(block);
    const Json epoch =
        resets_at.is_string() ? optional_epoch(iso_to_epoch(resets_at.get<std::string>())) : Json();
    return make_window(raw_percentage ? Json(utils::round_to(*raw_percentage, 1)) : Json(), used,
                       limit ? Json(*limit) : Json(), std::move(resets_at), epoch,
                       LOCAL_SOURCE_KIND, CONFIDENCE_LOCAL);
}

LimitWindow local_idle_window(std::optional<std::int64_t> limit) {
    return make_window(Json(), Json(), limit ? Json(*limit) : Json(), Json(), Json(),
                       LOCAL_SOURCE_KIND, CONFIDENCE_UNKNOWN);
}

LimitWindow local_seven_day_window() {
    return make_window(Json(), Json(), Json(), Json(), Json(), LOCAL_SOURCE_KIND,
                       CONFIDENCE_UNKNOWN);
}

LimitWindow external_window(const WindowReading& reading, std::string_view kind,
                            std::string_view confidence) {
    Json resets_at;
    if (reading.resets_at_epoch) {
        resets_at = utils::to_iso(Instant{*reading.resets_at_epoch * 1'000'000, 0});
    }
    return make_window(*reading.used_percentage, Json(), Json(), std::move(resets_at),
                       optional_epoch(reading.resets_at_epoch), kind, confidence);
}

bool has_percentage(const std::optional<WindowReading>& window) {
    return window && window->used_percentage && std::isfinite(*window->used_percentage);
}

// ---- calibration --------------------------------------------------------------------

bool is_local(const LimitWindow& window) {
    return json_member(json_member(window, "source"), "kind") == LOCAL_SOURCE_KIND;
}

// A captured reset time still ahead is the official end of the five-hour window, whatever
// the age of the percentage beside it.
void keep_official_reset(LimitWindow& window, std::int64_t reset_epoch) {
    window["resets_at"] = utils::to_iso(Instant{reset_epoch * 1'000'000, 0});
    window["resets_at_epoch"] = reset_epoch;
    window["resets_at_confidence"] = CONFIDENCE_OFFICIAL;
}

// The local window with the calibrated percentage in place of the plan estimate; the reset
// time stays what the local window found.
LimitWindow calibrated_window(const LimitWindow& local, const WindowCalibration& calibrated) {
    const core::Calibration& calibration = calibrated.calibration;
    LimitWindow window =
        make_window(utils::round_to(*calibrated.used_percentage, 1), Json(), Json(),
                    json_member(local, "resets_at"), json_member(local, "resets_at_epoch"),
                    CALIBRATION_SOURCE_KIND, CONFIDENCE_CALIBRATED);
    window["source"]["measure"] = core::to_string(calibration.measure);
    window["source"]["samples"] = calibration.samples;
    if (const Json& confidence = json_member(local, "resets_at_confidence");
        !confidence.is_null()) {
        window["resets_at_confidence"] = confidence;
    }
    return window;
}

bool has_calibrated_percentage(const std::optional<WindowCalibration>& window) {
    return window && window->used_percentage && std::isfinite(*window->used_percentage);
}

Json calibration_member(const std::optional<WindowCalibration>& window) {
    return window ? calibration_json(window->calibration) : Json();
}

// ---- forecast -----------------------------------------------------------------------

Json idle_forecast() {
    return Json{{"predicted_tokens_exhausted_at", nullptr},
                {"predicted_tokens_exhausted_epoch", nullptr},
                {"tokens_remaining", nullptr},
                {"minutes_remaining", nullptr},
                {"basis", "burn_rate_tokens_per_minute"},
                {"confidence", CONFIDENCE_UNKNOWN},
                {"display", nullptr}};
}

Json active_forecast(const Json& block, std::int64_t used, std::optional<std::int64_t> limit,
                     const Instant& now) {
    Json forecast = idle_forecast();
    forecast["basis"] = "input_output_tokens_per_minute";
    forecast["confidence"] = CONFIDENCE_LOCAL;
    std::optional<std::int64_t> remaining;
    if (limit) {
        remaining = std::max<std::int64_t>(*limit - used, 0);
        forecast["tokens_remaining"] = *remaining;
    }
    const double duration = real_of(block, "durationMinutes");
    const double rate = duration > 0.0 ? static_cast<double>(used) / duration : 0.0;
    if (rate == 0.0 || !remaining) {
        return forecast;
    }
    const double minutes = utils::round_to(static_cast<double>(*remaining) / rate, 1);
    forecast["minutes_remaining"] = minutes;
    const auto offset = std::chrono::microseconds(std::llrint(minutes * 60e6));
    const Instant exhaustion = now + offset;
    forecast["predicted_tokens_exhausted_at"] = utils::to_iso(exhaustion);
    forecast["predicted_tokens_exhausted_epoch"] = exhaustion.epoch_seconds();
    forecast["display"] = forecast_display(exhaustion, now);
    return forecast;
}

// A five-hour window whose figures came from outside the logs (status line, usage API):
// its percentage is all there is to extrapolate from.
bool is_external(const LimitWindow& window) {
    const Json& kind = json_member(json_member(window, "source"), "kind");
    return kind.is_string() && kind.get_ref<const std::string&>() != LOCAL_SOURCE_KIND;
}

// The forecast of a window that carries only a percentage and its reset: the share used
// since the window opened, extrapolated at its average rate (at least one minute elapsed).
// Token counts are not known for such a window.
Json percentage_forecast(const LimitWindow& window, Json forecast, const Instant& now) {
    forecast["tokens_remaining"] = nullptr;
    forecast["minutes_remaining"] = nullptr;
    forecast["predicted_tokens_exhausted_at"] = nullptr;
    forecast["predicted_tokens_exhausted_epoch"] = nullptr;
    forecast["display"] = nullptr;
    forecast["basis"] = "used_percentage_per_minute";
    forecast["confidence"] = json_member(window, "confidence");
    const Json& used = json_member(window, "used_percentage");
    const Json& epoch = json_member(window, "resets_at_epoch");
    if (!used.is_number() || !epoch.is_number() || !std::isfinite(used.get<double>())) {
        return forecast;
    }
    const double start = epoch.get<double>() - static_cast<double>(FIVE_HOUR_WINDOW_SECONDS);
    const double elapsed = (now.epoch_seconds_exact() - start) / 60.0;
    const double pct = used.get<double>();
    if (elapsed <= 0.0 || pct <= 0.0) {
        return forecast;
    }
    const double rate = pct / std::max(1.0, elapsed);
    const double minutes = utils::round_to(std::max(0.0, 100.0 - pct) / rate, 1);
    forecast["minutes_remaining"] = minutes;
    const Instant exhaustion = now + std::chrono::microseconds(std::llrint(minutes * 60e6));
    forecast["predicted_tokens_exhausted_at"] = utils::to_iso(exhaustion);
    forecast["predicted_tokens_exhausted_epoch"] = exhaustion.epoch_seconds();
    forecast["display"] = forecast_display(exhaustion, now);
    return forecast;
}

// ---- pace ---------------------------------------------------------------------------

Json pace_of(const LimitWindow& window, const Instant& now) {
    const Json& used = json_member(window, "used_percentage");
    const Json& resets_at = json_member(window, "resets_at");
    Json epoch = json_member(window, "resets_at_epoch");
    if (!epoch.is_number() && resets_at.is_string()) {
        epoch = optional_epoch(iso_to_epoch(resets_at.get<std::string>()));
    }
    const Json& window_source = json_member(window, "source");
    Json source = window_source.is_object() ? window_source : source_of(LOCAL_SOURCE_KIND);
    const Json& window_confidence = json_member(window, "confidence");
    Json confidence = window_confidence.is_string() ? window_confidence : Json(CONFIDENCE_UNKNOWN);

    Json label = "unknown";
    Json elapsed;
    if (used.is_number() && epoch.is_number()) {
        const double start = epoch.get<double>() - static_cast<double>(FIVE_HOUR_WINDOW_SECONDS);
        const double share = std::clamp(
            (now.epoch_seconds_exact() - start) / static_cast<double>(FIVE_HOUR_WINDOW_SECONDS),
            0.0, 1.0);
        const double elapsed_pct = utils::round_to(share * 100.0, 1);
        const double delta = used.get<double>() - elapsed_pct;
        label = delta > PACE_TOLERANCE    ? "slow down"
                : delta < -PACE_TOLERANCE ? "speed up"
                                          : "on track";
        elapsed = elapsed_pct;
    } else {
        confidence = CONFIDENCE_UNKNOWN;
    }
    return Json{{"label", std::move(label)},
                {"used_percentage", used},
                {"elapsed_percentage", std::move(elapsed)},
                {"resets_at", resets_at},
                {"resets_at_epoch", std::move(epoch)},
                {"source", std::move(source)},
                {"confidence", std::move(confidence)}};
}

// ---- status -------------------------------------------------------------------------

Json status_of(std::optional<double> percentage, const Json* active) {
    auto status = [](int code, const char* label) {
        return Json{{"code", code}, {"label", label}};
    };
    if (!percentage) {
        return active == nullptr ? status(STATUS_NO_ACTIVE_SESSION, "no_active_session")
                                 : status(STATUS_NO_ACTIVE_SESSION, "indeterminate");
    }
    const Json& messages = active != nullptr ? json_member(*active, "limitMessages") : json_null();
    if ((messages.is_array() && !messages.empty()) || *percentage >= 100.0) {
        return status(STATUS_LIMIT_HIT, "limit_hit");
    }
    if (*percentage >= core::LIMIT_DETECTION_THRESHOLD * 100.0) {
        return status(STATUS_NEAR_LIMIT, "near_limit");
    }
    return status(STATUS_OK, "ok");
}

}  // namespace

std::optional<std::int64_t> iso_to_epoch(std::string_view text) {
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::RESET_TIME);
    return parsed ? std::optional<std::int64_t>(parsed->instant().epoch_seconds()) : std::nullopt;
}

std::string forecast_display(const Instant& exhaustion, const Instant& now) {
    using namespace std::chrono;
    const auto end_utc = exhaustion.utc();
    const auto end_day = floor<days>(end_utc);
    const auto now_day = floor<days>(now.utc());
    std::string prefix;
    if (end_day == now_day) {
        prefix = "Today";
    } else if (end_day == now_day + days{1}) {
        prefix = "Tomorrow";
    } else {
        const year_month_day date{end_day};
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        prefix = buffer;
    }
    const auto time_of_day = floor<minutes>(end_utc - end_day);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(time_of_day.count() / 60),
                  static_cast<int>(time_of_day.count() % 60));
    return prefix + " " + clock + " (estimated)";
}

int snapshot_status_code(const UsageSnapshot& snapshot) {
    const Json& code = json_member(json_member(snapshot, "status"), "code");
    return code.is_number_integer() ? code.get<int>() : STATUS_NO_ACTIVE_SESSION;
}

UsageSnapshot build_snapshot(const Json& data, const core::RunArgs& args, std::int64_t token_limit,
                             const std::optional<OfficialLimits>& official,
                             const std::optional<ApiLimits>& api_limits,
                             std::optional<Instant> now_arg,
                             const LimitCalibrations& calibrations) {
    const Instant now = (now_arg ? *now_arg : utils::now_utc()).as_utc();
    const Json& blocks = blocks_of(data);
    const Json* active = first_active(blocks);
    const std::string plan = args.plan.empty() ? "custom" : args.plan;
    const std::optional<std::int64_t> limit =
        token_limit > 0 ? std::optional<std::int64_t>(token_limit) : std::nullopt;

    LimitWindow five_hour;
    Json forecast;
    std::optional<double> status_percentage;
    if (active != nullptr) {
        const std::int64_t used = count_of(*active, "totalTokens");
        if (limit) {
            status_percentage = 100.0 * static_cast<double>(used) / static_cast<double>(*limit);
        }
        five_hour = local_active_window(*active, used, limit, status_percentage);
        forecast = active_forecast(*active, used, limit, now);
    } else {
        five_hour = local_idle_window(limit);
        forecast = idle_forecast();
    }
    LimitWindow seven_day = local_seven_day_window();
    std::string_view headline = CONFIDENCE_LOCAL;

    // Applies one external source's windows; true when either window had a percentage.
    auto apply = [&](const std::optional<WindowReading>& five,
                     const std::optional<WindowReading>& seven, std::string_view kind,
                     std::string_view confidence) {
        bool taken = false;
        if (has_percentage(five)) {
            five_hour = external_window(*five, kind, confidence);
            status_percentage = *five->used_percentage;
            headline = confidence;
            taken = true;
        }
        if (has_percentage(seven)) {
            seven_day = external_window(*seven, kind, confidence);
            const double pct = *seven->used_percentage;
            status_percentage = status_percentage ? std::max(*status_percentage, pct) : pct;
            taken = true;
        }
        return taken;
    };
    bool official_had_percentage = false;
    if (official && !official->stale) {
        official_had_percentage = apply(official->five_hour, official->seven_day,
                                        STATUSLINE_SOURCE_KIND, CONFIDENCE_OFFICIAL);
    }
    if (!official_had_percentage && api_limits && !api_limits->stale) {
        if (apply(api_limits->five_hour, api_limits->seven_day, API_SOURCE_KIND,
                  CONFIDENCE_EXPERIMENTAL)) {
            headline = CONFIDENCE_EXPERIMENTAL;
        }
    }
    if (official && is_local(five_hour)) {
        if (const auto reset =
                future_reset(official->five_hour, core::FIVE_HOUR_SECONDS, now.epoch_seconds())) {
            keep_official_reset(five_hour, *reset);
        }
    }
    if (is_local(five_hour) && has_calibrated_percentage(calibrations.five_hour)) {
        five_hour = calibrated_window(five_hour, *calibrations.five_hour);
        status_percentage = *calibrations.five_hour->used_percentage;
        headline = CONFIDENCE_CALIBRATED;
    }
    if (is_local(seven_day) && has_calibrated_percentage(calibrations.seven_day)) {
        if (const auto reset = official ? future_reset(official->seven_day, core::SEVEN_DAY_SECONDS,
                                                       now.epoch_seconds())
                                        : std::nullopt) {
            keep_official_reset(seven_day, *reset);
        }
        seven_day = calibrated_window(seven_day, *calibrations.seven_day);
        const double pct = *calibrations.seven_day->used_percentage;
        status_percentage = status_percentage ? std::max(*status_percentage, pct) : pct;
    }
    five_hour["calibration"] = calibration_member(calibrations.five_hour);
    seven_day["calibration"] = calibration_member(calibrations.seven_day);
    const bool api_unusable = !api_limits || api_limits->stale;
    const bool stale = (official && official->stale && api_unusable) ||
                       (api_limits && api_limits->stale && !official_had_percentage);

    // One forecast for every surface: from the percentage the five-hour window shows, so
    // an official figure is never paired with a local run-out time.
    if (is_external(five_hour)) {
        forecast = percentage_forecast(five_hour, std::move(forecast), now);
    }
    Json status = status_of(status_percentage, active);
    if (status["label"] == "limit_hit") {
        forecast["predicted_tokens_exhausted_at"] = nullptr;
        forecast["predicted_tokens_exhausted_epoch"] = nullptr;
        forecast["tokens_remaining"] = 0;
        forecast["minutes_remaining"] = 0;
        forecast["display"] = "limit hit";
    }
    Json pace = pace_of(five_hour, now);

    return Json{
        {"schema_version", SNAPSHOT_SCHEMA_VERSION},
        {"generated_at", utils::to_iso(now)},
        {"tool", {{"name", "tallyhawk"}, {"version", version_text()}}},
        {"source",
         {{"kind", LOCAL_SOURCE_KIND}, {"account", nullptr}, {"data_paths", data_paths_of(args)}}},
        {"confidence", headline},
        {"stale", stale},
        {"plan", plan},
        {"plan_info", core::Plans::get_plan_info(plan)},
        {"limits", {{"five_hour", std::move(five_hour)}, {"seven_day", std::move(seven_day)}}},
        {"local", local_record(active)},
        {"local_history", local_history(blocks)},
        {"pace", std::move(pace)},
        {"forecast", std::move(forecast)},
        {"status", std::move(status)}};
}

}  // namespace tallyhawk::output
