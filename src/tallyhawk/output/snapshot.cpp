/*
 * Builds the usage snapshot from the analysed log blocks and optional external readings, then
 * writes it as JSON. build_snapshot first estimates the five-hour window from the active block. A
 * fresh status-line capture, or failing that a fresh usage-API reading, may then replace either
 * window. The official-reset and calibration steps act only on windows still marked local. The
 * forecast, status and pace are all derived from what the five-hour window finally holds, so they
 * agree with each other. The anonymous-namespace helpers each build one piece, and the *_json
 * helpers give those pieces their documented field names.
 */
#include "tallyhawk/output/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/timezone.h"
#include "tallyhawk/version.h"

namespace tallyhawk::output {

using utils::Instant;
using utils::Json;
using utils::json_member;

namespace {

// The four counts map one to one. The two cache counts land in the cache_*_input_tokens fields.
TokenTotals token_totals_of(const core::TokenCounts& counts) {
    return TokenTotals{counts.input_tokens, counts.output_tokens, counts.cache_creation_tokens,
                       counts.cache_read_tokens};
}

// Every block but the gaps, summed.
LocalHistory local_history_of(const data::AnalysisResult& data) {
    LocalHistory history;
    double cost = 0.0;
    for (const core::SessionBlock& block : data.blocks) {
        if (block.is_gap) {
            continue;
        }
        // Saturating addition clamps a huge total instead of overflowing. Cost is rounded to four
        // decimals once, after the loop, so no per-block rounding builds up.
        history.total_tokens = utils::saturating_add(history.total_tokens, block.total_tokens());
        cost += block.cost_usd;
    }
    history.total_cost_usd = utils::round_to(cost, 4);
    return history;
}

// ---- local figures ------------------------------------------------------------------

std::string version_text() {
    const char* version = TALLYHAWK_VERSION;
    // An empty version macro is reported as "unknown" rather than as an empty string.
    return std::strlen(version) == 0 ? "unknown" : version;
}

PlanInfo plan_info_of(const std::string& plan) {
    core::PlanInfo info = core::Plans::get_plan_info(plan);
    // The plan's confidence text is parsed here, and a text outside the known set becomes
    // Confidence::unknown.
    return PlanInfo{std::move(info.name), std::move(info.display_name),
                    confidence_from(info.confidence).value_or(Confidence::unknown), info.unverified,
                    std::move(info.guidance)};
}

std::string model_family(std::string_view model) {
    // Lowercasing lets "Claude-Opus" match. The first hit in the order sonnet, opus, haiku wins,
    // so a name containing both "sonnet" and "opus" counts as sonnet.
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

std::vector<ModelShare> model_distribution(const core::ModelStatsList& models) {
    // Models are merged by family; a linear search is enough because there are at most four
    // families. A family is added the first time one of its models is seen.
    std::vector<ModelShare> families;
    for (const auto& [model, stats] : models) {
        const std::string name = model_family(model);
        auto it = std::find_if(families.begin(), families.end(),
                               [&](const ModelShare& f) { return f.family == name; });
        if (it == families.end()) {
            it = families.insert(families.end(), ModelShare{name});
        }
        it->input_tokens = utils::saturating_add(it->input_tokens, stats.input_tokens);
        it->output_tokens = utils::saturating_add(it->output_tokens, stats.output_tokens);
        it->cost_usd += stats.cost_usd;
    }
    // Shares count only input and output tokens, not cache tokens. For example, sonnet with 300
    // and opus with 100 give 75.0 and 25.0. A zero total gives every family 0.0 instead of
    // dividing by zero.
    std::int64_t total = 0;
    for (const ModelShare& family : families) {
        total = utils::saturating_sum({total, family.input_tokens, family.output_tokens});
    }
    for (ModelShare& family : families) {
        const std::int64_t tokens =
            utils::saturating_add(family.input_tokens, family.output_tokens);
        family.percentage =
            total == 0 ? 0.0
                       : utils::round_to(
                             100.0 * static_cast<double>(tokens) / static_cast<double>(total), 1);
        family.cost_usd = utils::round_to(family.cost_usd, 4);
    }
    // The stable sort orders families by descending percentage and keeps first-seen order among
    // ties.
    std::stable_sort(
        families.begin(), families.end(),
        [](const ModelShare& a, const ModelShare& b) { return a.percentage > b.percentage; });
    return families;
}

LocalUsage local_usage(const core::SessionBlock* block) {
    LocalUsage local;
    // Without an active block the default LocalUsage is returned, so the JSON shows no session
    // times and no burn rates.
    if (block == nullptr) {
        return local;
    }
    local.is_active = true;
    local.session_start = block->start_time;
    local.session_end = block->end_time;
    local.tokens = token_totals_of(block->token_counts);
    local.cost_usd = block->cost_usd;
    local.sent_messages = block->sent_messages_count;
    // Without a burn-rate snapshot both rates stay unset and serialise as null.
    if (const auto& burn = block->burn_rate_snapshot) {
        local.burn_rate_tokens_per_minute = burn->tokens_per_minute;
        local.burn_rate_cost_per_hour = burn->cost_per_hour;
    }
    local.model_distribution = model_distribution(block->per_model_stats);
    return local;
}

// ---- windows ------------------------------------------------------------------------

LimitWindow local_active_window(const core::SessionBlock& block, std::int64_t used,
                                std::optional<std::int64_t> limit,
                                std::optional<double> raw_percentage) {
    LimitWindow window;
    if (raw_percentage) {
        // A percentage is only present when a limit is known, and it is rounded to one decimal.
        window.used_percentage = utils::round_to(*raw_percentage, 1);
    }
    window.tokens_used = used;
    window.token_limit = limit;
    // The limit message's reset time, else the block's end.
    window.resets_at = block.usage_limit_reset_time.value_or(block.end_time);
    window.confidence = Confidence::local_estimate;
    return window;
}

// An idle window carries only the limit. Its confidence stays unknown and its source stays
// local_logs, so the later steps still treat it as local.
LimitWindow local_idle_window(std::optional<std::int64_t> limit) {
    LimitWindow window;
    window.token_limit = limit;
    return window;
}

LimitWindow external_window(const WindowReading& reading, SourceKind kind, Confidence confidence) {
    // External sources give only a percentage and a reset time, so the token counts and the limit
    // stay unset. The percentage is taken as given, without rounding.
    LimitWindow window;
    window.used_percentage = reading.used_percentage;
    if (reading.resets_at_epoch) {
        window.resets_at = utc_instant_of_epoch(*reading.resets_at_epoch);
    }
    window.source.kind = kind;
    window.confidence = confidence;
    return window;
}

bool has_percentage(const std::optional<WindowReading>& window) {
    // A NaN or infinite percentage counts as missing, so that source is passed over.
    return window && window->used_percentage && std::isfinite(*window->used_percentage);
}

// A captured reset time still ahead is the official end of the five-hour window, whatever
// the age of the percentage beside it.
void keep_official_reset(LimitWindow& window, std::int64_t reset_epoch) {
    // The source kind is left as it was, so a local window stays local and can still be replaced
    // by a calibration.
    window.resets_at = utc_instant_of_epoch(reset_epoch);
    window.resets_at_confidence = Confidence::official;
}

std::optional<core::Calibration> calibration_of(const std::optional<WindowCalibration>& window) {
    return window ? std::optional<core::Calibration>(window->calibration) : std::nullopt;
}

// ---- forecast -----------------------------------------------------------------------

void set_exhaustion(Forecast& forecast, double minutes, const Instant& now) {
    forecast.minutes_remaining = minutes;
    // The minutes are converted to microseconds rounded to the nearest: 12.5 minutes adds
    // 750,000,000 µs to now.
    const Instant exhaustion = now + std::chrono::microseconds(std::llrint(minutes * 60e6));
    forecast.exhausted_at = exhaustion;
    forecast.display = forecast_display(exhaustion, now);
}

Forecast active_forecast(const core::SessionBlock& block, std::int64_t used,
                         std::optional<std::int64_t> limit, const Instant& now) {
    Forecast forecast;
    forecast.basis = ForecastBasis::input_output_tokens_per_minute;
    forecast.confidence = Confidence::local_estimate;
    if (limit) {
        // Remaining tokens are floored at 0. Because the optional is then set, a used-up limit
        // gives 0 minutes, not an absent forecast.
        forecast.tokens_remaining = std::max<std::int64_t>(*limit - used, 0);
    }
    const double duration = block.duration_minutes();
    // The rate is the block's average: 60,000 tokens over 120 minutes is 500 per minute. With a
    // limit of 100,000, the 40,000 left run out in 80.0 minutes. A zero duration or no limit
    // leaves no run-out time.
    const double rate = duration > 0.0 ? static_cast<double>(used) / duration : 0.0;
    if (rate == 0.0 || !forecast.tokens_remaining) {
        return forecast;
    }
    set_exhaustion(forecast,
                   utils::round_to(static_cast<double>(*forecast.tokens_remaining) / rate, 1), now);
    return forecast;
}

// The forecast of a window that carries only a percentage and its reset: the share used
// since the window opened, extrapolated at its average rate (at least one minute elapsed).
// Token counts are not known for such a window.
Forecast percentage_forecast(const LimitWindow& window, const Instant& now) {
    Forecast forecast;
    forecast.basis = ForecastBasis::used_percentage_per_minute;
    forecast.confidence = window.confidence;
    if (!window.used_percentage || !window.resets_at || !std::isfinite(*window.used_percentage)) {
        return forecast;
    }
    // The window opens five hours before its reset. With 30% used after 90 minutes, the rate is
    // 0.333% per minute, so the remaining 70% lasts 210.0 minutes.
    const double start = static_cast<double>(window.resets_at->epoch_seconds()) -
                         static_cast<double>(FIVE_HOUR_WINDOW_SECONDS);
    const double elapsed = (now.epoch_seconds_exact() - start) / 60.0;
    const double pct = *window.used_percentage;
    // A reset more than five hours away makes elapsed time zero or negative, and no use yet gives
    // no rate. Both leave the forecast without a run-out time.
    if (elapsed <= 0.0 || pct <= 0.0) {
        return forecast;
    }
    // Counting at least one minute keeps a reading taken seconds after opening from producing a
    // huge rate. A percentage over 100 gives 0 minutes.
    const double rate = pct / std::max(1.0, elapsed);
    set_exhaustion(forecast, utils::round_to(std::max(0.0, 100.0 - pct) / rate, 1), now);
    return forecast;
}

void mark_limit_reached(Forecast& forecast) {
    // The run-out instant is cleared, so the JSON shows a null time beside zero tokens and minutes
    // remaining.
    forecast.exhausted_at.reset();
    forecast.tokens_remaining = 0;
    forecast.minutes_remaining = 0.0;
    forecast.display = "limit hit";
    forecast.limit_reached = true;
}

// ---- pace ---------------------------------------------------------------------------

Pace pace_of(const LimitWindow& window, const Instant& now) {
    Pace pace;
    pace.used_percentage = window.used_percentage;
    pace.resets_at = window.resets_at;
    pace.source = window.source;
    pace.confidence = window.confidence;
    // Without a percentage or a reset time, pace cannot be judged, so its confidence is forced to
    // unknown.
    if (!window.used_percentage || !window.resets_at) {
        pace.confidence = Confidence::unknown;
        return pace;
    }
    const double start = static_cast<double>(window.resets_at->epoch_seconds()) -
                         static_cast<double>(FIVE_HOUR_WINDOW_SECONDS);
    // The share of the five hours gone is clamped to 0–1. With the reset two hours away, 60.0% has
    // elapsed; a use of 75% is then 15 points ahead, which means slow down once that exceeds
    // PACE_TOLERANCE.
    const double share = std::clamp(
        (now.epoch_seconds_exact() - start) / static_cast<double>(FIVE_HOUR_WINDOW_SECONDS), 0.0,
        1.0);
    const double elapsed_pct = utils::round_to(share * 100.0, 1);
    const double delta = *window.used_percentage - elapsed_pct;
    pace.label = delta > PACE_TOLERANCE    ? PaceLabel::slow_down
                 : delta < -PACE_TOLERANCE ? PaceLabel::speed_up
                                           : PaceLabel::on_track;
    pace.elapsed_percentage = elapsed_pct;
    return pace;
}

// ---- status -------------------------------------------------------------------------

SnapshotStatus status_of(std::optional<double> percentage, const core::SessionBlock* active) {
    // With no percentage, a missing active block means no session, while an active block of
    // unknown size is indeterminate.
    if (!percentage) {
        return active == nullptr ? SnapshotStatus::no_active_session
                                 : SnapshotStatus::indeterminate;
    }
    // Limit messages in the active block force limit_hit even when the percentage is low. They are
    // only consulted once some percentage exists.
    if ((active != nullptr && !active->limit_messages.empty()) || *percentage >= 100.0) {
        return SnapshotStatus::limit_hit;
    }
    // The detection threshold is a fraction, so it is scaled to percent before the comparison.
    if (*percentage >= core::LIMIT_DETECTION_THRESHOLD * 100.0) {
        return SnapshotStatus::near_limit;
    }
    return SnapshotStatus::ok;
}

// ---- JSON form ----------------------------------------------------------------------

template <typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

Json iso_or_null(const std::optional<Instant>& instant) {
    return instant ? Json(utils::to_iso(*instant)) : Json();
}

Json epoch_or_null(const std::optional<Instant>& instant) {
    return instant ? Json(instant->epoch_seconds()) : Json();
}

Json plan_info_json(const PlanInfo& info) {
    return Json{{"name", info.name},
                {"display_name", info.display_name},
                {"confidence", to_string(info.confidence)},
                {"unverified", info.unverified},
                {"guidance", value_or_null(info.guidance)}};
}

Json tokens_json(const TokenTotals& tokens) {
    return Json{{"input_tokens", tokens.input_tokens},
                {"output_tokens", tokens.output_tokens},
                {"cache_creation_input_tokens", tokens.cache_creation_input_tokens},
                {"cache_read_input_tokens", tokens.cache_read_input_tokens},
                {"total_tokens", tokens.total_tokens()}};
}

Json local_json(const LocalUsage& local) {
    Json distribution = Json::array();
    for (const ModelShare& share : local.model_distribution) {
        distribution.push_back(Json{{"family", share.family},
                                    {"percentage", share.percentage},
                                    {"input_tokens", share.input_tokens},
                                    {"output_tokens", share.output_tokens},
                                    {"cost_usd", share.cost_usd}});
    }
    return Json{{"is_active", local.is_active},
                {"session_start", iso_or_null(local.session_start)},
                {"session_end", iso_or_null(local.session_end)},
                {"tokens", tokens_json(local.tokens)},
                {"cost_usd", local.cost_usd},
                {"sent_messages", local.sent_messages},
                {"burn_rate_tokens_per_minute", value_or_null(local.burn_rate_tokens_per_minute)},
                {"burn_rate_cost_per_hour", value_or_null(local.burn_rate_cost_per_hour)},
                {"model_distribution", std::move(distribution)}};
}

Json local_history_json(const LocalHistory& history) {
    // Local history is always labelled a local estimate from the default source kind, local_logs,
    // whatever the windows' sources are.
    return Json{{"label", "local_history"},
                {"total_tokens", history.total_tokens},
                {"total_cost_usd", history.total_cost_usd},
                {"source", to_json(LimitSource{})},
                {"confidence", to_string(Confidence::local_estimate)}};
}

Json pace_json(const Pace& pace) {
    return Json{{"label", to_string(pace.label)},
                {"used_percentage", value_or_null(pace.used_percentage)},
                {"elapsed_percentage", value_or_null(pace.elapsed_percentage)},
                {"resets_at", iso_or_null(pace.resets_at)},
                {"resets_at_epoch", epoch_or_null(pace.resets_at)},
                {"source", to_json(pace.source)},
                {"confidence", to_string(pace.confidence)}};
}

Json forecast_json(const Forecast& forecast) {
    return Json{{"predicted_tokens_exhausted_at", iso_or_null(forecast.exhausted_at)},
                {"predicted_tokens_exhausted_epoch", epoch_or_null(forecast.exhausted_at)},
                {"tokens_remaining", value_or_null(forecast.tokens_remaining)},
                // A reached limit leaves a whole 0 minutes, as the documented form has it.
                {"minutes_remaining",
                 forecast.limit_reached ? Json(0) : value_or_null(forecast.minutes_remaining)},
                {"basis", to_string(forecast.basis)},
                {"confidence", to_string(forecast.confidence)},
                {"display", value_or_null(forecast.display)}};
}

}  // namespace

std::optional<std::int64_t> iso_to_epoch(std::string_view text) {
    // Text that is not in one of the reset-time ISO forms gives no epoch.
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::RESET_TIME);
    return parsed ? std::optional<std::int64_t>(parsed->instant().epoch_seconds()) : std::nullopt;
}

std::string forecast_display(const Instant& exhaustion, const Instant& now) {
    using namespace std::chrono;
    // Days are compared in UTC, so "Today" means the same UTC day as now. A run-out one UTC day
    // later reads "Tomorrow", and a later one reads YYYY-MM-DD.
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
    // Minutes are floored, so a run-out at 14:59:59 UTC shows "14:59".
    const auto time_of_day = floor<minutes>(end_utc - end_day);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(time_of_day.count() / 60),
                  static_cast<int>(time_of_day.count() % 60));
    return prefix + " " + clock + " (estimated)";
}

std::int64_t TokenTotals::total_tokens() const {
    // The sum saturates, matching how the per-block totals are added.
    return utils::saturating_sum(
        {input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens});
}

std::string_view to_string(SnapshotStatus status) {
    switch (status) {
        case SnapshotStatus::ok:
            return "ok";
        case SnapshotStatus::near_limit:
            return "near_limit";
        case SnapshotStatus::limit_hit:
            return "limit_hit";
        case SnapshotStatus::no_active_session:
            return "no_active_session";
        case SnapshotStatus::indeterminate:
            return "indeterminate";
    }
    return "indeterminate";
}

int status_code(SnapshotStatus status) {
    switch (status) {
        case SnapshotStatus::ok:
            return STATUS_OK;
        case SnapshotStatus::near_limit:
            return STATUS_NEAR_LIMIT;
        case SnapshotStatus::limit_hit:
            return STATUS_LIMIT_HIT;
        case SnapshotStatus::no_active_session:
        // No session and indeterminate share one exit code, though their labels differ.
        case SnapshotStatus::indeterminate:
            return STATUS_NO_ACTIVE_SESSION;
    }
    return STATUS_NO_ACTIVE_SESSION;
}

std::string_view to_string(PaceLabel label) {
    switch (label) {
        case PaceLabel::on_track:
            return "on track";
        case PaceLabel::slow_down:
            return "slow down";
        case PaceLabel::speed_up:
            return "speed up";
        case PaceLabel::unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view to_string(ForecastBasis basis) {
    switch (basis) {
        case ForecastBasis::burn_rate_tokens_per_minute:
            return "burn_rate_tokens_per_minute";
        case ForecastBasis::input_output_tokens_per_minute:
            return "input_output_tokens_per_minute";
        case ForecastBasis::used_percentage_per_minute:
            return "used_percentage_per_minute";
    }
    return "burn_rate_tokens_per_minute";
}

int snapshot_status_code(const UsageSnapshot& snapshot) {
    return status_code(snapshot.status);
}

Json to_json(const UsageSnapshot& snapshot) {
    Json data_paths = Json::array();
    for (const std::string& path : snapshot.data_paths) {
        data_paths.push_back(path);
    }
    return Json{
        {"schema_version", SNAPSHOT_SCHEMA_VERSION},
        {"generated_at", utils::to_iso(snapshot.generated_at)},
        {"tool", {{"name", "tallyhawk"}, {"version", snapshot.tool_version}}},
        // The logs do not name the account.
        {"source",
         {{"kind", to_string(SourceKind::local_logs)},
          {"account", nullptr},
          {"data_paths", std::move(data_paths)}}},
        {"confidence", to_string(snapshot.confidence)},
        {"stale", snapshot.stale},
        {"plan", snapshot.plan},
        {"plan_info", plan_info_json(snapshot.plan_info)},
        {"limits",
         {{"five_hour", to_json(snapshot.five_hour)}, {"seven_day", to_json(snapshot.seven_day)}}},
        {"local", local_json(snapshot.local)},
        {"local_history", local_history_json(snapshot.local_history)},
        {"pace", pace_json(snapshot.pace)},
        {"forecast", forecast_json(snapshot.forecast)},
        {"status",
         {{"code", status_code(snapshot.status)}, {"label", to_string(snapshot.status)}}}};
}

UsageSnapshot build_snapshot(const data::AnalysisResult& data, const SnapshotOptions& options,
                             std::int64_t token_limit,
                             const std::optional<OfficialLimits>& official,
                             const std::optional<ApiLimits>& api_limits,
                             std::optional<Instant> now_arg,
                             const LimitCalibrations& calibrations) {
    // Both a given and a current time are converted to UTC, so the day comparisons in
    // forecast_display and all the epoch arithmetic use UTC.
    const Instant now = (now_arg ? *now_arg : utils::now_utc()).as_utc();
    const core::SessionBlock* active = data.active_block();
    // A token limit of zero or less means none is known.
    const std::optional<std::int64_t> limit =
        token_limit > 0 ? std::optional<std::int64_t>(token_limit) : std::nullopt;

    UsageSnapshot snapshot;
    LimitWindow& five_hour = snapshot.five_hour;
    LimitWindow& seven_day = snapshot.seven_day;
    Forecast& forecast = snapshot.forecast;
    std::optional<double> status_percentage;
    if (active != nullptr) {
        // The limit counts input and output tokens.
        const std::int64_t used = active->input_output_tokens();
        if (limit) {
            // For example, 45,000 tokens used of 100,000 gives 45.0. Without a limit the status
            // percentage stays absent.
            status_percentage = 100.0 * static_cast<double>(used) / static_cast<double>(*limit);
        }
        five_hour = local_active_window(*active, used, limit, status_percentage);
        forecast = active_forecast(*active, used, limit, now);
    } else {
        five_hour = local_idle_window(limit);
    }
    Confidence headline = Confidence::local_estimate;

    // Applies one external source's windows; true when either window had a percentage.
    auto apply = [&](const std::optional<WindowReading>& five,
                     const std::optional<WindowReading>& seven, SourceKind kind,
                     Confidence confidence) {
        // A five-hour percentage replaces the status percentage and sets the headline confidence.
        // A seven-day one only raises the status percentage through max, so five-hour at 40 and
        // seven-day at 70 give a status of 70.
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
    // A stale capture is ignored. The API is consulted only when a fresh capture gave no
    // percentage in either window.
    if (official && !official->stale) {
        official_had_percentage = apply(official->five_hour, official->seven_day,
                                        SourceKind::statusline, Confidence::official);
    }
    if (!official_had_percentage && api_limits && !api_limits->stale) {
        if (apply(api_limits->five_hour, api_limits->seven_day, SourceKind::usage_api,
                  Confidence::experimental)) {
            // This also sets the headline when only the seven-day window came from the API, which
            // a capture alone does not do.
            headline = Confidence::experimental;
        }
    }
    // The capture's five-hour reset is applied even when the capture is stale, as long as the
    // window is still local.
    if (official && five_hour.is_local()) {
        if (const auto reset =
                future_reset(official->five_hour, core::FIVE_HOUR_SECONDS, now.epoch_seconds())) {
            keep_official_reset(five_hour, *reset);
        }
    }
    // A calibration replaces a still-local five-hour window, overwrites the status percentage, and
    // becomes the headline.
    if (five_hour.is_local() && has_calibrated_percentage(calibrations.five_hour)) {
        five_hour = calibrated_window(five_hour, *calibrations.five_hour);
        status_percentage = *calibrations.five_hour->used_percentage;
        headline = Confidence::calibrated;
    }
    if (seven_day.is_local() && has_calibrated_percentage(calibrations.seven_day)) {
        // The seven-day official reset is placed on the local window before that window is handed
        // to calibrated_window.
        if (const auto reset = official ? future_reset(official->seven_day, core::SEVEN_DAY_SECONDS,
                                                       now.epoch_seconds())
                                        : std::nullopt) {
            keep_official_reset(seven_day, *reset);
        }
        seven_day = calibrated_window(seven_day, *calibrations.seven_day);
        const double pct = *calibrations.seven_day->used_percentage;
        status_percentage = status_percentage ? std::max(*status_percentage, pct) : pct;
    }
    // Calibrations are attached to both windows whichever source won, so the JSON shows them
    // beside official figures too.
    five_hour.calibration = calibration_of(calibrations.five_hour);
    seven_day.calibration = calibration_of(calibrations.seven_day);
    const bool api_unusable = !api_limits || api_limits->stale;
    // The snapshot is stale when a capture is stale and no fresh API reading exists, or when the
    // API reading is stale and no capture supplied a percentage. A fresh capture with a percentage
    // outweighs a stale API reading.
    snapshot.stale = (official && official->stale && api_unusable) ||
                     (api_limits && api_limits->stale && !official_had_percentage);

    // One forecast for every surface: from the percentage the five-hour window shows, so
    // an official figure is never paired with a local run-out time.
    if (!five_hour.is_local()) {
        // A still-local five-hour window keeps the token-based forecast built above.
        forecast = percentage_forecast(five_hour, now);
    }
    snapshot.status = status_of(status_percentage, active);
    if (snapshot.status == SnapshotStatus::limit_hit) {
        // A reached limit overrides any forecast, whatever its basis.
        mark_limit_reached(forecast);
    }
    snapshot.pace = pace_of(five_hour, now);

    snapshot.generated_at = now;
    snapshot.tool_version = version_text();
    snapshot.data_paths = options.data_paths;
    snapshot.confidence = headline;
    // An empty plan is reported as "custom", and its plan info is looked up under that name.
    snapshot.plan = options.plan.empty() ? "custom" : options.plan;
    snapshot.plan_info = plan_info_of(snapshot.plan);
    snapshot.local = local_usage(active);
    snapshot.local_history = local_history_of(data);
    return snapshot;
}

}  // namespace tallyhawk::output
