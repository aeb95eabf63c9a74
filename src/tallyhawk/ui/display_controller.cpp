#include "tallyhawk/ui/display_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <stdexcept>

#include "tallyhawk/core/plans.h"
#include "tallyhawk/output/formatters.h"
#include "tallyhawk/output/snapshot.h"
#include "tallyhawk/terminal/terminal_control.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/display_width.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/time_utils.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::ui {

using utils::Instant;
using utils::Json;

namespace {

constexpr std::string_view FALLBACK_ZONE = "Europe/Warsaw";
// The one line of the loading and error screens on a terminal too small for them.
constexpr std::string_view LOADING_LINE = "Loading...";
constexpr std::string_view ERROR_LINE = "Failed to get usage data";
constexpr double DEFAULT_PREDICTION_COST_LIMIT = 100.0;
constexpr double MINUTES_PER_SESSION = 300.0;
// Predictions further out than this (about 190 years) are shown at this distance.
constexpr double MAX_PREDICTION_MINUTES = 1e8;

const utils::Logger& logger() {
    static const utils::Logger instance("tallyhawk.ui.display_controller");
    return instance;
}

double minutes_between(const Instant& later, const Instant& earlier) {
    return std::chrono::duration<double, std::ratio<60>>(later - earlier).count();
}

std::chrono::microseconds minutes(double count) {
    return std::chrono::microseconds{static_cast<std::int64_t>(std::llround(count * 60e6))};
}

// A non-empty text member, else absent.
std::optional<std::string> text_of(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::int64_t count_of(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) {
        return 0;
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        return std::isfinite(value) && std::abs(value) < 9.2e18 ? static_cast<std::int64_t>(value)
                                                                : 0;
    }
    return it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          it->get<std::uint64_t>(), INT64_MAX))
                                    : it->get<std::int64_t>();
}

double cost_of(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool is_active_block(const Json& block) {
    if (!block.is_object()) {
        return false;
    }
    const auto it = block.find("isActive");
    return it != block.end() && it->is_boolean() && it->get<bool>();
}

Instant parse_block_time(const utils::TimezoneHandler& handler, const std::string& text,
                         std::string_view key) {
    const auto parsed = handler.parse_timestamp(text);
    if (!parsed) {
        throw std::invalid_argument("Invalid " + std::string(key) + ": '" + text + "'");
    }
    return parsed->as_utc();
}

core::ModelStatsList model_stats_of(const Json& block) {
    core::ModelStatsList list;
    const auto it = block.find("perModelStats");
    if (it == block.end() || !it->is_object()) {
        return list;
    }
    for (const auto& [model, stats] : it->items()) {
        core::ModelUsageStats usage;
        if (stats.is_object()) {
            usage.input_tokens = count_of(stats, "input_tokens");
            usage.output_tokens = count_of(stats, "output_tokens");
            usage.cache_creation_tokens = count_of(stats, "cache_creation_tokens");
            usage.cache_read_tokens = count_of(stats, "cache_read_tokens");
            usage.cost_usd = cost_of(stats, "cost_usd");
            usage.entries_count = count_of(stats, "entries_count");
        }
        list.emplace_back(model, usage);
    }
    return list;
}

// The zone of the worded times: the run's when the database knows it.
const date::time_zone* display_zone(const std::string& name) {
    if (const date::time_zone* zone = utils::find_zone(name); zone != nullptr) {
        return zone;
    }
    return utils::is_utc_name(name) ? nullptr : utils::find_zone(FALLBACK_ZONE);
}

std::string describe_number(double value) {
    return utils::format_float(value);
}

// One line per member of the screen record, for the log when formatting failed.
void log_record(const SessionDisplayData& data, const SessionDisplayOptions& options) {
    const auto line = [](std::string_view key, std::string_view kind, const std::string& value) {
        logger().error("  " + std::string(key) + " (" + std::string(kind) + "): " + value);
    };
    logger().error("processed_data type: SessionDisplayData");
    line("plan", "text", data.plan);
    line("timezone", "text", data.timezone);
    line("tokens_used", "integer", std::to_string(data.tokens_used));
    line("token_limit", "integer", std::to_string(data.token_limit));
    line("usage_percentage", "real", describe_number(data.usage_percentage));
    line("tokens_left", "integer", std::to_string(data.tokens_left));
    line("elapsed_session_minutes", "real", describe_number(data.elapsed_session_minutes));
    line("total_session_minutes", "real", describe_number(data.total_session_minutes));
    line("burn_rate", "real", describe_number(data.burn_rate));
    line("session_cost", "real", describe_number(data.session_cost));
    for (const auto& [model, stats] : data.per_model_stats) {
        line("per_model_stats[" + model + "]", "ModelUsageStats",
             utils::write_json(stats.to_json(), utils::JsonStyle::compact));
    }
    line("sent_messages", "integer", std::to_string(data.sent_messages));
    line("entries", "list", std::to_string(data.entries.size()) + " entries");
    line("predicted_end_str", "text", data.predicted_end_str);
    line("reset_time_str", "text", data.reset_time_str);
    line("current_time_str", "text", data.current_time_str);
    line("show_exceed_notification", "flag", data.show_exceed_notification ? "true" : "false");
    line("show_tokens_will_run_out", "flag", data.show_tokens_will_run_out ? "true" : "false");
    line("cost_limit_p90", "real", describe_number(options.cost_limit_p90));
    line("messages_limit_p90", "integer", std::to_string(options.messages_limit_p90));
    line("limit_confidence", "text", options.limit_confidence.value_or("(none)"));
    line("limit_tokens_label", "text", options.limit_tokens_label.value_or("(none)"));
}

// The active block seen through the snapshot's five-hour window: when that window's reset
// time is official, the window is [reset - 5 h, reset] for the time gauge and "Time to
// Reset", whatever hour the local block began.
Json session_in_official_window(const Json& active, const Json* snapshot, const Instant& now) {
    if (snapshot == nullptr) {
        return active;
    }
    const Json& window = utils::json_member(utils::json_member(*snapshot, "limits"), "five_hour");
    const bool official = utils::json_member(window, "confidence") == "official" ||
                          utils::json_member(window, "resets_at_confidence") == "official";
    const Json& reset = utils::json_member(window, "resets_at_epoch");
    if (!official || !reset.is_number_integer()) {
        return active;
    }
    // A window that has reset, or a damaged time beyond one window ahead, says nothing.
    const std::int64_t reset_epoch = reset.get<std::int64_t>();
    const std::int64_t ahead = reset_epoch - now.epoch_seconds();
    if (reset_epoch <= now.epoch_seconds() || ahead > 5 * 3600) {
        return active;
    }
    Json windowed = active;
    windowed["startTime"] = utils::to_iso(Instant{(reset_epoch - 5 * 3600) * 1'000'000, 0});
    windowed["endTime"] = utils::to_iso(Instant{reset_epoch * 1'000'000, 0});
    return windowed;
}

// Puts the snapshot's five-hour figures over the local ones.
void apply_snapshot_overlay(const Json& snapshot, SessionDisplayData& data,
                            SessionDisplayOptions& options) {
    const std::optional<LimitOverlay> overlay = read_limit_overlay(snapshot);
    if (!overlay) {
        return;
    }
    data.usage_percentage = overlay->used_percentage;
    options.limit_confidence = overlay->confidence;
    options.limit_stale = overlay->stale;
    if (overlay->tokens_used) {
        data.tokens_used = *overlay->tokens_used;
    }
    if (overlay->token_limit) {
        data.token_limit = *overlay->token_limit;
    }
    if (overlay->tokens_used && overlay->token_limit) {
        data.tokens_left = std::max<std::int64_t>(0, data.token_limit - data.tokens_used);
    } else if (overlay->confidence != "local_estimate") {
        options.limit_tokens_label = "local estimate";
    }
}

// The snapshot's forecast in the display zone and clock: "Today 16:40 (estimated)", or
// "--" when it has none. `limit_reached` when the snapshot says the limit is reached.
std::string word_forecast(const Json& snapshot, const date::time_zone* zone, bool use_12h,
                          const Instant& local_now, bool& limit_reached) {
    limit_reached = output::forecast_limit_reached(snapshot);
    const auto at =
        text_of(utils::json_member(snapshot, "forecast"), "predicted_tokens_exhausted_at");
    if (limit_reached || !at) {
        return "--";
    }
    const auto parsed = utils::TimezoneHandler("UTC").parse_timestamp(*at);
    if (!parsed) {
        return "--";
    }
    const Instant predicted = utils::in_zone(parsed->as_utc(), zone);
    return prediction_time_label(predicted, local_now,
                                 utils::format_display_time(predicted, use_12h, false));
}

// The snapshot's burn rate (local.burn_rate_tokens_per_minute); 0 without one.
double snapshot_burn_rate(const Json& snapshot) {
    const Json& rate =
        utils::json_member(utils::json_member(snapshot, "local"), "burn_rate_tokens_per_minute");
    return rate.is_number() && std::isfinite(rate.get<double>()) ? rate.get<double>() : 0.0;
}

}  // namespace

// ---- SessionCalculator ------------------------------------------------------------------

TimeData SessionCalculator::calculate_time_data(const Json& session, const Instant& now) const {
    const utils::TimezoneHandler handler("UTC");
    const auto start_text = text_of(session, "startTime");
    const auto end_text = text_of(session, "endTime");

    TimeData time;
    if (start_text) {
        time.start_time = parse_block_time(handler, *start_text, "startTime");
    }
    if (end_text) {
        time.reset_time = parse_block_time(handler, *end_text, "endTime");
    } else {
        time.reset_time = (time.start_time ? *time.start_time : now.as_utc()) + minutes(300);
    }
    time.minutes_to_reset = minutes_between(time.reset_time, now);
    if (start_text && end_text) {
        time.total_session_minutes = minutes_between(time.reset_time, *time.start_time);
        time.elapsed_session_minutes = std::max(0.0, minutes_between(now, *time.start_time));
    } else {
        time.total_session_minutes = MINUTES_PER_SESSION;
        time.elapsed_session_minutes = std::max(0.0, MINUTES_PER_SESSION - time.minutes_to_reset);
    }
    return time;
}

CostPredictions SessionCalculator::calculate_cost_predictions(const Json& session,
                                                              const TimeData& time,
                                                              std::optional<double> cost_limit,
                                                              const Instant& now) const {
    const double cost = cost_of(session, "costUSD");
    CostPredictions predictions;
    predictions.cost_per_minute = time.elapsed_session_minutes > 0.0
                                      ? cost / std::max(1.0, time.elapsed_session_minutes)
                                      : 0.0;
    predictions.cost_limit = cost_limit.value_or(DEFAULT_PREDICTION_COST_LIMIT);
    predictions.cost_remaining = std::max(0.0, predictions.cost_limit - cost);
    if (predictions.cost_per_minute > 0.0 && predictions.cost_remaining > 0.0) {
        const double ahead = std::min(MAX_PREDICTION_MINUTES,
                                      predictions.cost_remaining / predictions.cost_per_minute);
        predictions.predicted_end_time = now.as_utc() + minutes(ahead);
    } else {
        predictions.predicted_end_time = time.reset_time;
    }
    return predictions;
}

std::string prediction_time_label(const Instant& predicted_end, const Instant& now,
                                  std::string_view clock_text) {
    using namespace std::chrono;
    const auto predicted_day = floor<days>(predicted_end.local());
    const auto today = floor<days>(now.local());
    std::string prefix;
    if (predicted_day == today) {
        prefix = "Today";
    } else if (predicted_day == today + days{1}) {
        prefix = "Tomorrow";
    } else {
        const year_month_day date{predicted_day};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        prefix = text;
    }
    return prefix + " " + std::string(clock_text) + " (estimated)";
}

// ---- LiveDisplayManager -----------------------------------------------------------------

std::shared_ptr<terminal::LiveRegion> LiveDisplayManager::create_live_display(
    bool auto_refresh, const terminal::Console* console, double refresh_per_second,
    terminal::LiveAnchor anchor) {
    if (console == nullptr) {
        if (!m_console) {
            m_console.emplace(terminal::get_themed_console());
        }
        console = &*m_console;
    }
    terminal::LiveOptions options;
    options.auto_refresh = auto_refresh;
    options.refresh_per_second = refresh_per_second;
    options.anchor = anchor;
    options.columns = terminal::terminal_columns;
    m_live = std::make_shared<terminal::LiveRegion>(console->stream(), options);
    return m_live;
}

// ---- DisplayController ------------------------------------------------------------------

std::filesystem::path DisplayController::default_home() {
    return utils::home_dir();
}

namespace {

std::filesystem::path notification_dir(const std::filesystem::path& home) {
    std::filesystem::path dir = home / ".claude" / "config";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

DisplayController::DisplayController(const std::filesystem::path& home, utils::WallClock clock)
    : m_notifications(notification_dir(home), std::move(clock)) {}

void DisplayController::use_console(const terminal::Console& console) {
    m_live_manager.set_console(console);
    m_buffer.set_console(console);
}

terminal::Lines DisplayController::create_loading_display(
    std::string_view plan, std::string_view timezone,
    const std::optional<std::string>& custom_message) {
    return m_buffer.create_screen_renderable(fit_to_terminal(
        m_loading.create_loading_screen(plan, timezone, custom_message), LOADING_LINE));
}

terminal::Lines DisplayController::create_data_display(const Json& data, const core::RunArgs& args,
                                                       std::int64_t token_limit,
                                                       const Json* snapshot,
                                                       std::optional<Instant> now) {
    const ScreenLines lines = screen_lines(data, args, token_limit, snapshot, now);
    try {
        return m_buffer.create_screen_renderable(lines);
    } catch (const std::exception& error) {
        logger().error("Error rendering screen: " + std::string(error.what()),
                       utils::describe_exception(error));
        terminal::Lines plain;
        for (const std::string& line : m_error.format_error_screen(args.plan, args.timezone)) {
            plain.emplace_back(utils::strip_markup(line));
        }
        return plain;
    }
}

ScreenLines DisplayController::screen_lines(const Json& data, const core::RunArgs& args,
                                            std::int64_t token_limit, const Json* snapshot,
                                            std::optional<Instant> now) {
    try {
        // Without a list of blocks there is nothing to show, not even an idle screen.
        if (!data.is_object() || !data.contains("blocks") || !data["blocks"].is_array()) {
            return fit_to_terminal(m_error.format_error_screen(args.plan, args.timezone),
                                   ERROR_LINE);
        }
        const Instant current = now.value_or(utils::now_utc()).as_utc();
        // The forecast, the burn rate and the compact line always come from a snapshot, so
        // that the screen tells what every other surface tells.
        const Json own = snapshot == nullptr
                             ? output::build_snapshot(data, args, token_limit, std::nullopt,
                                                      std::nullopt, current)
                             : Json();
        const Json& source = snapshot == nullptr ? own : *snapshot;
        for (const Json& block : data["blocks"]) {
            if (is_active_block(block)) {
                return fit_to_terminal(
                    active_screen(data, block, args, token_limit, snapshot, source, current),
                    output::format_compact(source));
            }
        }
        return fit_to_terminal(
            with_fitting_gauges([&](const GaugeLayout& layout) {
                return SessionDisplayComponent(layout.bar_width, layout.bar_column)
                    .format_no_active_session_screen(args.plan, args.timezone, token_limit, current,
                                                     &args, snapshot, m_exit_hint);
            }),
            output::format_compact(source));
    } catch (const std::exception& error) {
        logger().error("Error creating data display: " + std::string(error.what()),
                       utils::describe_exception(error));
        return fit_to_terminal(m_error.format_error_screen(args.plan, args.timezone), ERROR_LINE);
    }
}

TerminalSize DisplayController::terminal_size() const {
    return TerminalSize{m_columns ? m_columns() : 0, m_rows ? m_rows() : 0};
}

ScreenLines DisplayController::fit_to_terminal(ScreenLines lines, std::string_view compact) const {
    if (!m_columns && !m_rows) {
        return lines;
    }
    return fit_screen(std::move(lines), terminal_size(), compact);
}

ScreenLines DisplayController::with_fitting_gauges(const GaugeFormat& format) const {
    if (!m_columns) {
        return format(GaugeLayout{});
    }
    return format(fit_gauge_layout(format, m_columns()));
}

ScreenLines DisplayController::active_screen(const Json& data, const Json& active,
                                             const core::RunArgs& args, std::int64_t token_limit,
                                             const Json* snapshot, const Json& forecast_source,
                                             const Instant& now) {
    const Json& blocks = data["blocks"];
    const bool known_plan = core::Plans::is_valid_plan(args.plan);
    double cost_limit = core::Plans::get_cost_limit(args.plan);
    std::int64_t messages_limit = core::Plans::get_message_limit(args.plan);
    if (args.plan == "custom") {
        const SessionSummary sessions = AdvancedCustomLimitDisplay::collect_session_data(blocks);
        const PercentileSummary percentiles =
            AdvancedCustomLimitDisplay::calculate_session_percentiles(sessions.limit_sessions);
        cost_limit = percentiles.costs.p90;
        messages_limit = percentiles.messages.p90;
    }

    SessionDisplayOptions options;
    SessionDisplayData record;
    try {
        record = screen_record(active, args, token_limit,
                               known_plan ? std::optional<double>(cost_limit) : std::nullopt, now,
                               snapshot, forecast_source, options);
    } catch (const std::exception& error) {
        logger().error("Error processing active session data: " + std::string(error.what()),
                       utils::describe_exception(error));
        return m_error.format_error_screen(args.plan, args.timezone);
    }
    if (known_plan) {
        options.cost_limit_p90 = cost_limit;
        options.messages_limit_p90 = messages_limit;
    }
    options.hide_model_distribution = args.hide_model_distribution;
    options.no_header = args.no_header;
    options.no_emoji = args.no_emoji;
    options.exit_hint = m_exit_hint;

    try {
        return with_fitting_gauges([&](const GaugeLayout& layout) {
            return SessionDisplayComponent(layout.bar_width, layout.bar_column)
                .format_active_session_screen(record, options);
        });
    } catch (const std::exception& error) {
        logger().error("Error in format_active_session_screen: " + std::string(error.what()),
                       utils::describe_exception(error));
        log_record(record, options);
        return m_error.format_error_screen(args.plan, args.timezone);
    }
}

SessionDisplayData DisplayController::screen_record(const Json& active, const core::RunArgs& args,
                                                    std::int64_t token_limit,
                                                    std::optional<double> cost_limit,
                                                    const Instant& now, const Json* snapshot,
                                                    const Json& forecast_source,
                                                    SessionDisplayOptions& options) {
    SessionDisplayData record;
    record.plan = args.plan;
    record.timezone = args.timezone;
    record.tokens_used = count_of(active, "totalTokens");
    record.session_cost = cost_of(active, "costUSD");
    record.per_model_stats = model_stats_of(active);
    record.sent_messages = count_of(active, "sentMessagesCount");
    if (const auto entries = active.find("entries");
        entries != active.end() && entries->is_array()) {
        record.entries = *entries;
    }

    record.token_limit =
        args.plan == "custom" && args.custom_limit_tokens && *args.custom_limit_tokens != 0
            ? *args.custom_limit_tokens
            : token_limit;
    record.usage_percentage = record.token_limit > 0
                                  ? utils::percentage(static_cast<double>(record.tokens_used),
                                                      static_cast<double>(record.token_limit))
                                  : 0.0;
    record.tokens_left = record.token_limit - record.tokens_used;

    const TimeData time =
        m_calculator.calculate_time_data(session_in_official_window(active, snapshot, now), now);
    record.elapsed_session_minutes = time.elapsed_session_minutes;
    record.total_session_minutes = time.total_session_minutes;
    record.burn_rate = snapshot_burn_rate(forecast_source);
    record.velocity_rate =
        time.elapsed_session_minutes > 0.0
            ? static_cast<double>(record.tokens_used) / time.elapsed_session_minutes
            : 0.0;

    const CostPredictions costs =
        m_calculator.calculate_cost_predictions(active, time, cost_limit, now);
    record.show_exceed_notification =
        notification_flag(record.session_cost > costs.cost_limit, "exceed_max_limit");
    record.show_tokens_will_run_out =
        notification_flag(costs.predicted_end_time < time.reset_time, "cost_will_exceed");

    const date::time_zone* zone = display_zone(args.timezone);
    const bool use_12h = utils::get_time_format_preference(args);
    const Instant local_now = utils::in_zone(now, zone);
    record.predicted_end_str =
        word_forecast(forecast_source, zone, use_12h, local_now, record.limit_reached);
    record.reset_time_str =
        utils::format_display_time(utils::in_zone(time.reset_time, zone), use_12h, false);
    record.current_time_str = utils::format_display_time(local_now, use_12h, true);

    if (snapshot != nullptr) {
        apply_snapshot_overlay(*snapshot, record, options);
    }
    return record;
}

bool DisplayController::notification_flag(bool condition, std::string_view key) {
    if (!condition) {
        return false;
    }
    if (m_notifications.should_notify(key)) {
        m_notifications.mark_notified(key);
        return true;
    }
    return m_notifications.is_notification_active(key);
}

}  // namespace tallyhawk::ui

namespace tallyhawk::ui {

void render_once_screen(const Json& data, const core::RunArgs& args, std::int64_t token_limit,
                        const Json& snapshot, std::ostream& out, std::optional<Instant> now) {
    std::string theme = args.theme;
    std::transform(theme.begin(), theme.end(), theme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool to_terminal = &out == &std::cout && terminal::is_terminal(terminal::STANDARD_OUTPUT);
    // The styled screen is asked for by name, so a pipe keeps its colours (for `less -R`);
    // --no-color and NO_COLOR still mean plain text.
    const bool plain = !terminal::colour_allowed(args.no_color, true);
    const terminal::Console themed = terminal::get_themed_console(theme, out);
    const terminal::Console console(out, themed.shared_sheet(), std::nullopt, plain);
    DisplayController controller;
    controller.use_console(console);
    controller.set_exit_hint(false);  // printed once: nothing waits for Ctrl+C
    if (to_terminal) {
        controller.set_columns(terminal::terminal_columns);
    }
    console.print(controller.create_data_display(data, args, token_limit, &snapshot, now));
}

}  // namespace tallyhawk::ui
